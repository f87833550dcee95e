// The shared workspace: the running applications and opening a file URL (an application bundle
// is launched, or brought forward when it already runs).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service.h"

namespace quillmar_platform::workspace {

// Regular applications have a Dock icon and menus; accessory ones (menu-bar agents) and prohibited
// ones (background-only) have neither.
enum class ActivationPolicy : std::uint8_t { Regular, Accessory, Prohibited };

struct RunningApplication {
    std::optional<std::string> bundle_id;
    std::optional<std::string> localized_name;
    ActivationPolicy policy = ActivationPolicy::Regular;
    std::optional<std::filesystem::path> bundle_path;
};

class Workspace {
public:
    virtual ~Workspace() = default;
    // In the order the system keeps them.
    virtual std::vector<RunningApplication> running_applications() = 0;
    // false when the URL cannot be opened.
    virtual bool open_url(std::string_view url) = 0;
};

// The file URL of a path: "file://" and the absolute path, its bytes outside the unreserved set
// and "/" percent-encoded; a directory's URL ends in "/".
std::string file_url(const std::filesystem::path& path);
// The path of a "file://" URL (host empty or "localhost"); none for any other URL.
std::optional<std::filesystem::path> path_from_file_url(std::string_view url);

// The Linux model. It keeps the process's list of running applications; opening a bundle reads its
// Contents/Info.plist and adds it to the list (once: an application that runs is only brought
// forward). Nothing is executed. Opening any other existing file or folder succeeds and launches
// nothing; a missing one fails.
class LinuxWorkspace : public Workspace {
public:
    std::vector<RunningApplication> running_applications() override;
    bool open_url(std::string_view url) override;

    // The model's own operations: an application starts or quits without the workspace's help.
    void add_running(RunningApplication app);
    void remove_running(std::string_view bundle_id);

protected:
    std::mutex mu_;
    std::vector<RunningApplication> running_;
};

Service<Workspace>& shared_slot();
inline std::shared_ptr<Workspace> shared() {
    return shared_slot().get();
}

} // namespace quillmar_platform::workspace
