#include "host/paths.h"

#include <cstdlib>

namespace quillmar_host::paths {

error::HostResult<Paths> Paths::from_env() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return quillmar_base::err(error::HostError::invalid("HOME is not set"));
    return under_home(home);
}

Paths Paths::under_home(const std::filesystem::path& home) {
    return Paths{home / "Library/Application Support/Quillmar", home / "Library/Logs/Quillmar"};
}

} // namespace quillmar_host::paths
