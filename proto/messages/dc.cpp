/*
 * Maps AppSwitchOp values to and from their wire names through one table indexed by the enum's
 * value. It also writes the host's "ctl" messages as compact JSON objects by visiting the
 * CtlHostMsg variant. Each alternative writes its "t" tag first and then its own members. Cursor
 * coordinates are rounded to four decimals before they are written, and write_ctl_host turns one
 * message into frame text through common::write_text with write_json.
 */
#include "proto/messages/dc.h"

#include <array>
#include <cmath>

#include "base/overloaded.h"

namespace quillmar_proto::messages::dc {

namespace {
// Entry i is the name of the enumerator with value i, so this order must follow AppSwitchOp's
// declaration; the last entry serves Unknown.
constexpr std::array<std::string_view, 6> APP_SWITCH_NAMES = {"begin",  "next",   "prev",
                                                              "commit", "cancel", "unknown"};
}

std::string_view wire_name(AppSwitchOp op) {
    return APP_SWITCH_NAMES[std::size_t(op)];
}

AppSwitchOp parse_app_switch_op(std::string_view s) {
    // The loop stops before the last entry, so "unknown" and any other unmatched name both fall
    // through to Unknown; for example "next" matches at i = 1 and gives Next, while "foo" gives
    // Unknown.
    for (std::size_t i = 0; i + 1 < APP_SWITCH_NAMES.size(); ++i)
        if (APP_SWITCH_NAMES[i] == s) return static_cast<AppSwitchOp>(i);
    return AppSwitchOp::Unknown;
}

namespace {

using quillmar_base::overloaded;

// A normalised cursor coordinate to 4 decimals; the writer then prints the shortest form.
double four_decimals(double v) {
    // NaN and infinities are returned as they are, without scaling.
    if (!std::isfinite(v)) return v;
    // Worked case: 0.123456 × 10000 = 1234.56, which rounds to 1235, so the result is 0.1235.
    return std::round(v * 10000.0) / 10000.0;
}

} // namespace

void write_json(json::Writer& w, const CtlHostMsg& m) {
    namespace h = ctl_host;
    w.begin_object();
    std::visit(overloaded{
                   [&](const h::Clip& v) { w.member("t", "clip").member("text", v.text); },
                   [&](const h::Apps& v) {
                       w.member("t", "apps");
                       w.key("running").array(v.running);
                       w.key("installed").array(v.installed);
                   },
                   [&](const h::Cursor& v) {
                       w.member("t", "cursor")
                           .member("x", four_decimals(v.x))
                           .member("y", four_decimals(v.y))
                           .member("v", v.visible);
                   },
                   [&](const h::Stats& v) {
                       w.member("t", "stats")
                           .member("encMs", v.enc_ms)
                           .member("fps", v.fps)
                           .member("kbps", v.kbps)
                           .member("w", v.w)
                           .member("h", v.h)
                           .optional_member("bweKbps", v.bwe_kbps);
                   },
                   [&](const h::Result& v) {
                       w.member("t", "result");
                       // Result and Denied share the common reply members, which are written right
                       // after their own tag.
                       common::write_members(w, v);
                   },
                   [&](const h::Denied& v) {
                       w.member("t", "denied");
                       common::write_members(w, v);
                   },
                   [&](const h::Unknown&) { w.member("t", "unknown"); },
               },
               m);
    w.end_object();
}

std::string write_ctl_host(const CtlHostMsg& m) {
    return common::write_text(m, write_json);
}

} // namespace quillmar_proto::messages::dc
