// Host replies on the "ctl" channel that need more than a constructor.
#pragma once

#include <cstddef>
#include <vector>

#include "proto/messages/common.h"
#include "proto/messages/dc.h"

namespace quillmar_host::session::replies {

using quillmar_proto::messages::common::AppEntry;
using quillmar_proto::messages::dc::CtlHostMsg;

// Estimated size above which an "apps" reply is trimmed, well inside the data-channel limit.
inline constexpr std::size_t APPS_REPLY_BUDGET = 64512;
// The estimate's allowance per entry for its JSON punctuation and keys.
inline constexpr std::size_t APPS_ENTRY_OVERHEAD = 24;

// The "apps" reply: installed apps are dropped from the end first, running ones only when no
// installed app is left, until the estimate fits.
CtlHostMsg fit_apps(std::vector<AppEntry> running, std::vector<AppEntry> installed);

} // namespace quillmar_host::session::replies
