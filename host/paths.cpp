#include "host/paths.h"

#include <cstdlib>

#include "base/utf8.h"

namespace quillmar_host::paths {

error::HostResult<Paths> Paths::from_env() {
    const char* home = std::getenv("HOME");
    // A value that is not UTF-8 cannot be read as a path name either: it counts as no value.
    if (!home || !*home || !quillmar_base::utf8::is_valid(home))
        return quillmar_base::err(error::HostError::invalid("HOME is not set"));
    return under_home(home);
}

Paths Paths::under_home(const std::filesystem::path& home) {
    return Paths{home / "Library/Application Support/Quillmar", home / "Library/Logs/Quillmar"};
}

} // namespace quillmar_host::paths
