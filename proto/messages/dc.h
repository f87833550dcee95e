// The messages a client sends on the data channels "ptr", "input" and "ctl".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/json.h"
#include "proto/messages/common.h"

namespace quillmar_proto::messages::dc {

// One step of the Command-Tab app switcher; any other name is Unknown, never an error.
enum class AppSwitchOp : std::uint8_t { Begin, Next, Prev, Commit, Cancel, Unknown };

std::string_view wire_name(AppSwitchOp op); // Unknown: "unknown"
AppSwitchOp parse_app_switch_op(std::string_view s);
inline void write_json(json::Writer& w, AppSwitchOp op) {
    w.value(wire_name(op));
}

// "ptr": pointer motion.
namespace ptr {

// Normalised position: 0 is the left or top edge of the display, 1 the right or bottom edge.
struct Move {
    double x = 0, y = 0;
    friend bool operator==(const Move&, const Move&) = default;
};
// Relative motion in display points.
struct Rel {
    double dx = 0, dy = 0;
    friend bool operator==(const Rel&, const Rel&) = default;
};
using Unknown = common::Unknown;

} // namespace ptr

using PtrMsg = std::variant<ptr::Move, ptr::Rel, ptr::Unknown>;

// "input": buttons, clicks, scrolling, keys, text and the app switcher.
namespace input {

// Buttons: 0 left, 1 right, 2 middle.
struct Button {
    std::uint8_t button = 0;
    bool down = false;
    friend bool operator==(const Button&, const Button&) = default;
};
struct Click {
    std::uint8_t button = 0;
    std::uint8_t count = 1; // 1 single, 2 double, 3 triple
    friend bool operator==(const Click&, const Click&) = default;
};
struct Scroll {
    double dx = 0, dy = 0;
    common::ScrollPhase phase = common::ScrollPhase::Changed;
    common::ScrollUnit unit = common::ScrollUnit::Pixel;
    friend bool operator==(const Scroll&, const Scroll&) = default;
};
// Modifier bits: 0 Shift, 1 Control, 2 Option, 3 Command, 4 Caps Lock, 5 Fn.
struct Key {
    std::uint32_t hid = 0; // usage page << 16 | usage id
    bool down = false;
    std::uint8_t mods = 0;
    friend bool operator==(const Key&, const Key&) = default;
};
struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
};
struct ReleaseAll {
    friend bool operator==(const ReleaseAll&, const ReleaseAll&) = default;
};
struct AppSwitch {
    AppSwitchOp op = AppSwitchOp::Unknown;
    friend bool operator==(const AppSwitch&, const AppSwitch&) = default;
};
using Unknown = common::Unknown;

} // namespace input

using InputMsg = std::variant<input::Button, input::Click, input::Scroll, input::Key, input::Text,
                              input::ReleaseAll, input::AppSwitch, input::Unknown>;

// "ctl": the client's control requests (the host's own "ctl" messages are CtlHostMsg below).
namespace ctl_client {

struct Clip {
    std::string text;
    friend bool operator==(const Clip&, const Clip&) = default;
};
struct ClipGet {
    friend bool operator==(const ClipGet&, const ClipGet&) = default;
};
struct Apps {
    friend bool operator==(const Apps&, const Apps&) = default;
};
struct Launch {
    std::string id; // bundle identifier
    friend bool operator==(const Launch&, const Launch&) = default;
};
struct Power {
    common::PowerAction action = common::PowerAction::DisplaySleep;
    friend bool operator==(const Power&, const Power&) = default;
};
struct Unlock {
    std::int64_t ts = 0; // unix seconds
    std::string sig;     // base64url signature
    friend bool operator==(const Unlock&, const Unlock&) = default;
};
// A member not given leaves that setting of the stream as it is.
struct SetStream {
    std::optional<std::uint32_t> display, fps, kbps, max_w, max_h;
    friend bool operator==(const SetStream&, const SetStream&) = default;
};
struct Keyframe {
    friend bool operator==(const Keyframe&, const Keyframe&) = default;
};
struct Shortcut {
    common::Shortcut shortcut = common::Shortcut::MissionControl;
    friend bool operator==(const Shortcut&, const Shortcut&) = default;
};
using Unknown = common::Unknown;

} // namespace ctl_client

using CtlClientMsg =
    std::variant<ctl_client::Clip, ctl_client::ClipGet, ctl_client::Apps, ctl_client::Launch,
                 ctl_client::Power, ctl_client::Unlock, ctl_client::SetStream, ctl_client::Keyframe,
                 ctl_client::Shortcut, ctl_client::Unknown>;

// "ctl": what the host sends the client on that channel.
namespace ctl_host {

// The host pasteboard's text.
struct Clip {
    std::string text;
    friend bool operator==(const Clip&, const Clip&) = default;
};
struct Apps {
    std::vector<common::AppEntry> running;
    std::vector<common::AppEntry> installed;
    friend bool operator==(const Apps&, const Apps&) = default;
};
// The cursor's normalised position on the streamed display, written with 4 decimals.
struct Cursor {
    double x = 0, y = 0;
    bool visible = false;
    friend bool operator==(const Cursor&, const Cursor&) = default;
};
struct Stats {
    double enc_ms = 0;
    std::uint32_t fps = 0, kbps = 0, w = 0, h = 0;
    std::optional<std::uint32_t> bwe_kbps; // left out while no estimate is known
    friend bool operator==(const Stats&, const Stats&) = default;
};
using Result = common::ResultReply;
using Denied = common::DeniedReply;
using Unknown = common::Unknown;

} // namespace ctl_host

using CtlHostMsg = std::variant<ctl_host::Clip, ctl_host::Apps, ctl_host::Cursor, ctl_host::Stats,
                                ctl_host::Result, ctl_host::Denied, ctl_host::Unknown>;

// One compact JSON object: "t" first, then the members in wire order, absent optionals left out,
// floats in their shortest round-trip form.
void write_json(json::Writer& w, const CtlHostMsg& m);
// The text of one "ctl" data-channel message.
std::string write_ctl_host(const CtlHostMsg& m);

} // namespace quillmar_proto::messages::dc

namespace quillmar_proto::json {
template <> struct FromJson<messages::dc::AppSwitchOp> {
    static Result<messages::dc::AppSwitchOp, Error> read(Value v) {
        return messages::dc::parse_app_switch_op(QM_TRY(v.as_str()));
    }
};
} // namespace quillmar_proto::json
