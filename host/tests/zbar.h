// Decoding a QR picture with zbarimg, a reader no one here wrote, for the tests that check what
// the host draws.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

namespace quillmar_host::test_support {

// What zbarimg reads from a picture (its raw text), or nothing when it is not installed.
inline std::optional<std::string> zbar_decode(const std::filesystem::path& png) {
    if (::access("/usr/bin/zbarimg", X_OK) != 0) return std::nullopt;
    const std::string cmd =
        "/usr/bin/zbarimg --quiet --raw -Sbinary '" + png.string() + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    ::pclose(p);
    if (out.ends_with('\n')) out.pop_back();
    return out;
}

} // namespace quillmar_host::test_support
