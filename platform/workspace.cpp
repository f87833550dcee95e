/*
 * Models the desktop workspace on Linux: converts between filesystem paths and percent-encoded
 * file URLs, and keeps a mutex-guarded list of running applications. open_url turns a file URL
 * back into a path, reads the bundle's Contents/Info.plist, builds a RunningApplication from its
 * keys and appends it unless the same bundle id is already listed; nothing is executed.
 * add_running and remove_running change the same list directly, and shared_slot supplies a
 * LinuxWorkspace as the process's Workspace.
 */
#include "platform/workspace.h"

#include <algorithm>
#include <system_error>

#include "base/log.h"
#include "platform/plist.h"

namespace quillmar_platform::workspace {

namespace {

constexpr const char* TARGET = "quillmar_platform::workspace";

// '/' counts as unreserved so path separators stay literal; every other byte outside letters,
// digits and -._~ is percent-encoded.
bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const std::string* string_key(const plist::Value& root, std::string_view key) {
    const plist::Value* v = root.find(key);
    return v ? v->as_string() : nullptr;
}

bool bool_key(const plist::Value& root, std::string_view key) {
    const plist::Value* v = root.find(key);
    if (!v) return false;
    if (const bool* b = v->as_bool()) return *b;
    // Older bundles write these flags as strings or numbers.
    if (const std::string* s = v->as_string()) return *s == "1" || *s == "YES" || *s == "true";
    if (const auto* i = std::get_if<std::int64_t>(&v->v)) return *i != 0;
    return false;
}

// "Foo" for "/x/Foo.app" and "/x/Foo.app/".
std::string bundle_stem(const std::filesystem::path& p) {
    std::string s = p.native();
    // Trailing slashes are dropped because a path ending in '/' has an empty stem; the size check
    // keeps a lone '/'.
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return std::filesystem::path(s).stem().string();
}

} // namespace

std::string file_url(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (ec) abs = path;
    std::string p = abs.lexically_normal().native();
    if (p.size() > 1 && p.back() != '/' && std::filesystem::is_directory(abs, ec)) p.push_back('/');
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : p) {
        if (unreserved(c)) {
            url.push_back(char(c));
        } else {
            url.push_back('%');
            url.push_back(HEX[c >> 4]);
            url.push_back(HEX[c & 15]);
        }
    }
    return url;
}

std::optional<std::filesystem::path> path_from_file_url(std::string_view url) {
    if (!url.starts_with("file://")) return std::nullopt;
    url.remove_prefix(7);
    // Removing nine characters drops 'localhost' but keeps its slash, so the absolute-path check
    // below still passes.
    if (url.starts_with("localhost/")) url.remove_prefix(9);
    if (!url.starts_with("/")) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] != '%') {
            out.push_back(url[i]);
            continue;
        }
        // A '%' needs two more characters after it; a truncated escape or a non-hex digit fails
        // the whole URL.
        if (i + 2 >= url.size()) return std::nullopt;
        int hi = hex_value(url[i + 1]), lo = hex_value(url[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        char c = char(hi * 16 + lo);
        if (c == '\0') return std::nullopt;
        out.push_back(c);
        i += 2;
    }
    return std::filesystem::path(out);
}

std::vector<RunningApplication> LinuxWorkspace::running_applications() {
    std::lock_guard lock(mu_);
    return running_;
}

bool LinuxWorkspace::open_url(std::string_view url) {
    auto path = path_from_file_url(url);
    std::error_code ec;
    if (!path || !std::filesystem::exists(*path, ec)) {
        QLOG_DEBUG(TARGET, "open failed", {"url", url});
        return false;
    }
    auto info = plist::read_file(*path / "Contents" / "Info.plist");
    const std::string* id = info ? string_key(*info, "CFBundleIdentifier") : nullptr;
    // A missing or unreadable Info.plist, or one without a bundle identifier, is treated as an
    // ordinary file or folder: opening succeeds and the list is unchanged.
    if (!id) {
        QLOG_DEBUG(TARGET, "opened", {"url", url});
        return true;
    }
    RunningApplication app;
    app.bundle_id = *id;
    if (const std::string* n = string_key(*info, "CFBundleDisplayName"))
        app.localized_name = *n;
    else if (const std::string* n2 = string_key(*info, "CFBundleName"))
        app.localized_name = *n2;
    else
        app.localized_name = bundle_stem(*path);
    // LSBackgroundOnly wins over LSUIElement; with neither, the policy stays Regular.
    if (bool_key(*info, "LSBackgroundOnly"))
        app.policy = ActivationPolicy::Prohibited;
    else if (bool_key(*info, "LSUIElement"))
        app.policy = ActivationPolicy::Accessory;
    app.bundle_path = *path;

    // The lock is taken only after the plist is read, so file reading happens outside it.
    std::lock_guard lock(mu_);
    bool running = std::any_of(running_.begin(), running_.end(),
                               [&](const RunningApplication& r) { return r.bundle_id == *id; });
    // An application already listed keeps its existing entry; the freshly read one is dropped.
    if (running) {
        QLOG_DEBUG(TARGET, "application brought forward", {"bundle_id", *id});
    } else {
        QLOG_DEBUG(TARGET, "application launched", {"bundle_id", *id});
        running_.push_back(std::move(app));
    }
    return true;
}

void LinuxWorkspace::add_running(RunningApplication app) {
    std::lock_guard lock(mu_);
    running_.push_back(std::move(app));
}

void LinuxWorkspace::remove_running(std::string_view bundle_id) {
    std::lock_guard lock(mu_);
    // Every entry with this bundle id goes, duplicates included.
    std::erase_if(running_, [&](const RunningApplication& r) { return r.bundle_id == bundle_id; });
}

Service<Workspace>& shared_slot() {
    static Service<Workspace> slot(
        []() -> std::shared_ptr<Workspace> { return std::make_shared<LinuxWorkspace>(); });
    return slot;
}

} // namespace quillmar_platform::workspace
