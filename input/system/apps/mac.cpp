/*
 * Lists running applications and launches installed ones through the shared workspace. launch
 * looks the identifier up only in the list it is given, then opens that bundle's path as a file
 * URL.
 */
#include "input/system/apps/mac.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/workspace.h"

namespace quillmar_input::system::apps::mac {

namespace ws = quillmar_platform::workspace;

std::vector<RunningApp> running_apps() {
    std::vector<RunningApp> out;
    for (auto& app : ws::shared()->running_applications()) {
        // Apps with a policy other than regular, or with no bundle identifier, are skipped.
        if (app.policy != ws::ActivationPolicy::Regular || !app.bundle_id) continue;
        std::string name = app.localized_name ? *app.localized_name : *app.bundle_id;
        out.push_back({std::move(*app.bundle_id), std::move(name)});
    }
    return out;
}

InputResult<> launch(const std::vector<AppInfo>& installed, std::string_view bundle_id) {
    auto it = std::find_if(installed.begin(), installed.end(),
                           [&](const AppInfo& a) { return a.id == bundle_id; });
    if (it == installed.end())
        return quillmar_base::err(InputError::app_not_installed(std::string(bundle_id)));
    // A path that is not valid UTF-8 is refused before any URL is made from it.
    if (!quillmar_base::utf8::is_valid(it->path.native()))
        return quillmar_base::err(InputError::system("non-UTF-8 app path"));
    // A refused open reports a system error that names the identifier; only a success is logged.
    if (!ws::shared()->open_url(ws::file_url(it->path)))
        return quillmar_base::err(InputError::system(fmt::format("could not open {}", bundle_id)));
    QLOG_INFO("quillmar_input::system::apps::mac", "launched app", {"bundle_id", bundle_id});
    return {};
}

} // namespace quillmar_input::system::apps::mac
