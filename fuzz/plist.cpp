// Property lists read from application bundles: any bytes must parse or be refused, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)quillmar_platform::plist::parse(bytes);
    (void)quillmar_platform::plist::parse_openstep(bytes);
    return 0;
}
