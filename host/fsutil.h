// The one atomic, private whole-file writer, and the private directories it writes into.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "host/error.h"

namespace quillmar_host::fsutil {

// Replaces the file at `path` with `bytes`, readable by the owner only: the bytes go to
// ".{name}.{pid}.tmp" beside it (created exclusively, mode 0600), are flushed to stable storage,
// and the temporary file is renamed over the target, whose mode is then set to 0600 again. The
// old content survives every failure before the rename. A path without a parent fails with
// Invalid "path has no parent"; every other failure is Io.
error::HostResult<void> write_private(const std::filesystem::path& path,
                                      std::span<const std::uint8_t> bytes);
error::HostResult<void> write_private(const std::filesystem::path& path, std::string_view bytes);

// The temporary path write_private uses for `path` in this process.
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// Creates `dir` with its missing parents (new ones with mode 0777 less the umask), then sets the
// mode of `dir` to 0700.
error::HostResult<void> create_private_dir(const std::filesystem::path& dir);

// The whole content of a file; nullopt when it does not exist; Io for any other failure.
error::HostResult<std::optional<std::vector<std::uint8_t>>>
read_file(const std::filesystem::path& path);

} // namespace quillmar_host::fsutil
