// Checking parsed client messages: numbers are clamped where a safe value exists and the message
// is refused where none does; names from outside are cleaned.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "proto/limits.h"
#include "proto/messages/dc.h"
#include "proto/messages/ws.h"

namespace quillmar_proto::validate {

using quillmar_base::Result;

using limits::LimitError;
using messages::dc::CtlClientMsg;
using messages::dc::InputMsg;
using messages::dc::PtrMsg;
using messages::ws::WsClientMsg;

// A name fit to show: control, bidirectional-format and zero-width characters dropped, cut after
// 64 kept characters, outer white space trimmed; "Unknown device" when nothing is left.
std::string display_safe_name(std::string_view text);

// 1 to 255 bytes of dot-separated, non-empty segments of ASCII letters, digits and "-".
bool is_valid_bundle_id(std::string_view text);

// Each takes a parsed message and returns it cleaned, or the limit it breaks. Only the cleaned
// message may be acted on.
Result<WsClientMsg, LimitError> sanitize_ws_client(WsClientMsg m);
Result<PtrMsg, LimitError> sanitize_ptr(PtrMsg m);
Result<InputMsg, LimitError> sanitize_input(InputMsg m);
Result<CtlClientMsg, LimitError> sanitize_ctl(CtlClientMsg m);

} // namespace quillmar_proto::validate
