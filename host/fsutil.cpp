/*
 * Reads and replaces whole files, and makes directories only their owner can use. write_private
 * derives a temporary sibling through parent_of and temp_in, then writes it, flushes it and
 * renames it over the target. temp_path_for exposes that same name. read_file returns nothing for
 * a missing file, so callers can tell absence from failure. System-call failures are turned from
 * errno into Io errors.
 */
#include "host/fsutil.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.h"

namespace quillmar_host::fsutil {

namespace fs = std::filesystem;
using error::HostError;
using error::HostResult;
using error::IoError;
using quillmar_base::err;

namespace {

// The path less its last component, as a path the caller can join with; nullopt for the empty
// path and the root. A trailing separator does not count as a component.
std::optional<fs::path> parent_of(const fs::path& path, fs::path& name) {
    fs::path p = path;
    // For example, "a/b/" becomes "a/b", giving name "b" and parent "a". "/" and "" have no
    // relative part and give nullopt.
    if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
    if (!p.has_relative_path()) return std::nullopt;
    name = p.filename();
    return p.parent_path();
}

fs::path temp_in(const fs::path& parent, const fs::path& name) {
    std::string file = quillmar_base::utf8::to_valid_lossy(name.native());
    // For name "host.cert" in pid 4242 this is ".host.cert.4242.tmp". The pid keeps processes from
    // sharing one file, and the lossy UTF-8 conversion still yields a name for odd bytes.
    return parent / ("." + file + "." + std::to_string(::getpid()) + ".tmp");
}

HostError last_error() {
    return IoError::last_os_error();
}

} // namespace

fs::path temp_path_for(const fs::path& path) {
    fs::path name;
    auto parent = parent_of(path, name);
    return parent ? temp_in(*parent, name) : fs::path();
}

HostResult<void> write_private(const fs::path& path, std::span<const std::uint8_t> bytes) {
    fs::path name;
    auto parent = parent_of(path, name);
    if (!parent) return err(HostError::invalid("path has no parent"));
    const fs::path tmp = temp_in(*parent, name);

    // A leftover of this process's own earlier failure; there is usually none.
    ::unlink(tmp.c_str());

    // O_EXCL refuses a file that survived the unlink, and mode 0600 is given at creation, before
    // any byte is written.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return err(last_error());

    std::size_t off = 0;
    // write may store fewer bytes than asked, so the loop resumes at off. EINTR retries, and a
    // zero-byte write is treated as failure so the loop cannot spin.
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            HostError e = last_error();
            ::close(fd);
            return err(std::move(e));
        }
        if (n == 0) {
            ::close(fd);
            return err(HostError(IoError::other("failed to write whole buffer")));
        }
        off += std::size_t(n);
    }
    // The data reaches storage before the rename, so the target is never renamed onto unwritten
    // content.
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        HostError e = last_error();
        ::close(fd);
        return err(std::move(e));
    }
    ::close(fd);

    if (::rename(tmp.c_str(), path.c_str()) != 0) return err(last_error());
    if (::chmod(path.c_str(), 0600) != 0) return err(last_error());
    return {};
}

HostResult<void> write_private(const fs::path& path, std::string_view bytes) {
    return write_private(
        path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            bytes.size()));
}

HostResult<void> create_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err(HostError(ec));
    // chmod also tightens a directory that already existed with a wider mode.
    if (::chmod(dir.c_str(), 0700) != 0) return err(last_error());
    return {};
}

HostResult<std::optional<std::vector<std::uint8_t>>> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>();
        return err(last_error());
    }
    std::vector<std::uint8_t> out;
    struct stat st {};
    // Reserves the reported size to avoid regrowing; a failed fstat just skips this.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(std::size_t(st.st_size));
    std::uint8_t buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            HostError e = last_error();
            ::close(fd);
            return err(std::move(e));
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

} // namespace quillmar_host::fsutil
