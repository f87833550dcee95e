// The control socket's request reader over arbitrary lines, and the reply reader beside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "host/control.h"

using namespace quillmar_host::control;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);

    // Whatever is accepted is a request the client could have sent: written back and read
    // again it is the same request, and the line the client writes is one line.
    if (auto request = read_request(line)) {
        const auto written = write_request(*request);
        check(written.back() == '\n' && written.find('\n') == written.size() - 1);
        auto again = read_request(written);
        check(again && *again == *request);
    }
    // The trimmed text never grows and is a part of the line.
    const auto trimmed = quillmar_base::utf8::trim(line);
    check(trimmed.size() <= line.size());
    check(trimmed.empty() || line.find(trimmed) != std::string_view::npos);

    // A reply that reads is written as a reply that reads too.
    if (auto reply = read_response(line)) {
        auto again = read_response(write_response(*reply));
        check(again && again->ok == reply->ok && again->error == reply->error &&
              again->data.has_value() == reply->data.has_value());
    }
    return 0;
}
