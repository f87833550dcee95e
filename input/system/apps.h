// Installed applications: the application folders walked for ".app" bundles, each bundle's
// Contents/Info.plist read for its identifier and name, the list made unique by identifier and
// sorted for display.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar_input::system::apps {

struct AppInfo {
    std::string id;   // the bundle identifier
    std::string name; // the name to show
    std::filesystem::path path;
    friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

// A running application with a regular activation policy.
struct RunningApp {
    std::string id;
    std::string name;
    friend bool operator==(const RunningApp&, const RunningApp&) = default;
};

// "/Applications", "/System/Applications", and $HOME/Applications when HOME is set.
std::vector<std::filesystem::path> default_app_dirs();

// Every bundle of the folders, in their order, without repeated identifiers (the first one found
// stays), sorted by lower-cased name. Never fails: what cannot be read is left out.
std::vector<AppInfo> scan_installed(const std::vector<std::filesystem::path>& dirs);

// Appends the ".app" entries of `dir` in byte order of their names; when `descend`, also those of
// its direct sub-folders (not through symbolic links), each where the sub-folder sorts.
void collect_bundles(const std::filesystem::path& dir, bool descend,
                     std::vector<std::filesystem::path>& out);

// The identifier and name of one bundle; none when its property list cannot be read, is not a
// dictionary or names no identifier.
std::optional<AppInfo> read_app_info(const std::filesystem::path& bundle);

// The full Unicode lower-case form of a text (root locale), by which names are sorted.
std::string lower_case(std::string_view text);

} // namespace quillmar_input::system::apps
