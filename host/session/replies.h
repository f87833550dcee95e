// Host replies on the "ctl" channel that need more than a constructor.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "proto/messages/common.h"
#include "proto/messages/dc.h"

namespace quillmar_host::session::replies {

using quillmar_proto::messages::common::AppEntry;
using quillmar_proto::messages::dc::CtlHostMsg;

// A pasteboard text sent to the client is cut to this many bytes, on a character boundary.
inline constexpr std::size_t CLIP_TEXT_MAX = 31744;

// Estimated size above which an "apps" reply is trimmed, well inside the data-channel limit.
inline constexpr std::size_t APPS_REPLY_BUDGET = 64512;
// The estimate's allowance per entry for its JSON punctuation and keys.
inline constexpr std::size_t APPS_ENTRY_OVERHEAD = 24;

// The "apps" reply: installed apps are dropped from the end first, running ones only when no
// installed app is left, until the estimate fits and the reply as written fits in one
// data-channel message.
CtlHostMsg fit_apps(std::vector<AppEntry> running, std::vector<AppEntry> installed);

// The "clip" message of a pasteboard text: the text cut to CLIP_TEXT_MAX bytes on a character
// boundary, and shorter still when the message as written would not fit in one data-channel
// message (a control character is written as six bytes, so 31744 bytes of text can take three
// times the channel's limit). The longest such cut is kept; the message always fits.
CtlHostMsg fit_clip(std::string_view text);

} // namespace quillmar_host::session::replies
