// Running applications and launching an installed one, through the shared workspace.
#pragma once

#include <string_view>
#include <vector>

#include "input/error.h"
#include "input/system/apps.h"

namespace quillmar_input::system::apps::mac {

using apps::RunningApp;

// The running applications with a regular activation policy and a bundle identifier, in the
// workspace's order, named by their localised name (the identifier when they have none).
std::vector<RunningApp> running_apps();

// Opens the first application of `installed` whose identifier is `bundle_id`. Only the given
// list counts: an application on disk that is not in it is not installed for this call.
InputResult<> launch(const std::vector<AppInfo>& installed, std::string_view bundle_id);

} // namespace quillmar_input::system::apps::mac
