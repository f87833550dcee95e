/*
 * Finds application bundles on disk and builds a list for display from them. collect_bundles takes
 * the sorted entries of a folder that end in ".app" and, at the top level only, also looks one
 * level down into sub-folders that are not symbolic links. read_app_info reads each bundle's
 * Info.plist for an identifier and a name. scan_installed keeps the first bundle of each
 * identifier and stable-sorts the rest by their lower-cased names, so equal names keep the order
 * of the folders.
 */
#include "input/system/apps.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <unordered_set>

#include <dirent.h>
#include <sys/stat.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/utf8.h"
#include "platform/plist.h"

namespace quillmar_input::system::apps {

namespace fs = std::filesystem;
namespace plist = quillmar_platform::plist;

namespace {

// The part after the last dot of a file name, when that dot is not its first character.
std::optional<std::string_view> extension(std::string_view name) {
    // Example: "Foo.app" gives "app", "a.b.app" gives "app", and ".hidden" gives none because its
    // only dot comes first.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// The file name without its extension.
std::string_view stem(std::string_view name) {
    // Uses the same dot rule as extension: "Foo.app" gives "Foo" and ".hidden" stays whole.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// Null when the key is absent or its value is not a string.
const std::string* string_value(const plist::Value& root, std::string_view key) {
    const plist::Value* v = root.find(key);
    return v ? v->as_string() : nullptr;
}

} // namespace

// The order matters, because scan_installed keeps the first bundle of each identifier, so
// /Applications wins over the other two.
std::vector<fs::path> default_app_dirs() {
    std::vector<fs::path> dirs = {"/Applications", "/System/Applications"};
    if (const char* home = std::getenv("HOME")) dirs.push_back(fs::path(home) / "Applications");
    return dirs;
}

// A folder that cannot be opened adds nothing. All names are read and the directory is closed
// before any recursion, so only one directory handle is open at a time.
void collect_bundles(const fs::path& dir, bool descend, std::vector<fs::path>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(d);
    // Within one folder the order of full paths is the byte order of the names.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        fs::path entry = dir / name;
        // An entry named like a bundle is taken whether it is a file or a folder, and it is never
        // searched further.
        if (extension(name) == "app") {
            out.push_back(std::move(entry));
            continue;
        }
        if (!descend) continue;
        struct stat st;
        // stat follows links, so this tests whether the target is a folder; lstat then rejects an
        // entry that is a link itself. The recursive call passes false, so the walk goes down only
        // one level.
        if (::stat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        struct stat lst;
        bool is_link = ::lstat(entry.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
        if (!is_link) collect_bundles(entry, false, out);
    }
}

std::optional<AppInfo> read_app_info(const fs::path& bundle) {
    auto root = plist::read_file(bundle / "Contents" / "Info.plist");
    // A file that is missing or cannot be read, or a root that is not a dictionary, gives none.
    if (!root || !root->as_dict()) return std::nullopt;
    const std::string* id = string_value(*root, "CFBundleIdentifier");
    if (!id) return std::nullopt;
    AppInfo app;
    app.id = *id;
    // The name is the display name if there is one, then the bundle name, then the bundle's file
    // name without its extension, made valid UTF-8.
    if (const std::string* n = string_value(*root, "CFBundleDisplayName"))
        app.name = *n;
    else if (const std::string* n2 = string_value(*root, "CFBundleName"))
        app.name = *n2;
    else
        app.name = quillmar_base::utf8::to_valid_lossy(stem(bundle.filename().native()));
    app.path = bundle;
    return app;
}

std::string lower_case(std::string_view text) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), std::int32_t(text.size())));
    // The root locale keeps the result the same whatever the user's language is.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::vector<AppInfo> scan_installed(const std::vector<fs::path>& dirs) {
    std::vector<fs::path> bundles;
    for (const auto& dir : dirs)
        collect_bundles(dir, true, bundles);

    std::vector<AppInfo> apps;
    std::unordered_set<std::string> seen;
    for (const auto& b : bundles) {
        auto app = read_app_info(b);
        // Bundles that cannot be read are dropped before the identifier check, so they never hide
        // a later bundle with the same identifier.
        if (app && seen.insert(app->id).second) apps.push_back(std::move(*app));
    }

    // Each key is computed once per app, not once per comparison; sorting indexes keeps every key
    // tied to its app.
    std::vector<std::string> keys;
    keys.reserve(apps.size());
    for (const auto& a : apps)
        keys.push_back(lower_case(a.name));
    std::vector<std::size_t> order(apps.size());
    std::iota(order.begin(), order.end(), 0);
    // std::string compares as unsigned bytes, which is the order of the UTF-8 texts.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<AppInfo> sorted;
    sorted.reserve(apps.size());
    for (auto i : order)
        sorted.push_back(std::move(apps[i]));
    return sorted;
}

} // namespace quillmar_input::system::apps
