/*
 * Turns client text into typed messages and back. Each parse_* entry point hands read_tagged its
 * byte limit and one reader. read_tagged checks the size, parses the document and pulls out the
 * string "t". The reader then picks the kind by comparing "t" against its fixed tags and fills the
 * members with required, optional or defaulted lookups, and any tag it does not match becomes that
 * type's Unknown. The write_* functions go the other way: std::visit picks a lambda per kind, and
 * write_object emits "t" first, then that kind's members under the same keys the readers use.
 */
#include "proto/messages.h"

#include "base/overloaded.h"

namespace quillmar_proto::messages {

using common::PowerAction;
using common::ScrollPhase;
using common::ScrollUnit;
using json::Object;
using limits::LimitError;

// A ParseError holds exactly one alternative, so when json_error() is null, limit_error() points
// at the held LimitError.
std::string to_string(const ParseError& e) {
    if (auto j = e.json_error()) return "malformed message: " + json::to_string(*j);
    return limits::to_string(*e.limit_error());
}

namespace {

using quillmar_base::overloaded;

// The steps every tagged message shares: the size check before any JSON is read, then one
// object with exactly one string "t" anywhere among its members, then the kind's own members.
template <class Msg, class Read>
Result<Msg, ParseError> read_tagged(std::string_view text, std::size_t limit, Read read) {
    // Compared on bytes, not characters: a 262145-byte WebSocket frame returns TooLarge with got
    // 262145 and max 262144, and json::parse is never called.
    if (text.size() > limit) return err(LimitError::too_large(text.size(), limit));
    // Each QM_TRY passes a json::Error back up, where it converts implicitly into a ParseError of
    // kind Json.
    auto doc = QM_TRY(json::parse(text));
    auto obj = QM_TRY(doc.root().as_object("a message object"));
    auto tag = QM_TRY(obj.find("t"));
    // find can succeed with nothing found; that absence is reported through obj.missing, again a
    // Json error rather than a limit error.
    if (!tag) return err(obj.missing("t"));
    // A "t" holding a number or any other non-string fails here, before any reader sees the
    // message.
    auto t = QM_TRY(tag->as_str());
    // The readers return json::Error, so member faults also surface as Json; only the size check
    // above produces a Limit error.
    return QM_TRY(read(obj, t));
}

// Tags are compared exactly and in this order, and the first failing member read ends the call, so
// a pair lacking both devName and mac reports devName.
Result<ws::WsClientMsg, json::Error> read_ws_client(Object o, std::string_view t) {
    namespace c = ws::client;
    if (t == "pair") {
        c::Pair m;
        m.dev_pub = QM_TRY(o.required<std::string>("devPub"));
        m.dev_name = QM_TRY(o.required<std::string>("devName"));
        m.dev_os = QM_TRY(o.required<std::string>("devOs"));
        m.mac = QM_TRY(o.required<std::string>("mac"));
        return m;
    }
    if (t == "auth") {
        c::Auth m;
        m.device_id = QM_TRY(o.required<std::string>("deviceId"));
        // ts is read as a signed 64-bit integer; this reader checks neither its freshness nor the
        // signature.
        m.ts = QM_TRY(o.required<std::int64_t>("ts"));
        m.sig = QM_TRY(o.required<std::string>("sig"));
        return m;
    }
    if (t == "start") {
        c::Start m;
        // All five stream members are required here, unlike setStream on the ctl channel where
        // each is optional; bounds such as MIN_FPS and MAX_KBPS are not applied at this step.
        m.display = QM_TRY(o.required<std::uint32_t>("display"));
        m.max_w = QM_TRY(o.required<std::uint32_t>("maxW"));
        m.max_h = QM_TRY(o.required<std::uint32_t>("maxH"));
        m.fps = QM_TRY(o.required<std::uint32_t>("fps"));
        m.kbps = QM_TRY(o.required<std::uint32_t>("kbps"));
        return m;
    }
    if (t == "answer") return c::Answer{QM_TRY(o.required<std::string>("sdp"))};
    // read_ice_candidate reads only its three keys, so the "t" beside them in the same object does
    // not disturb it.
    if (t == "ice") return c::Ice{QM_TRY(common::read_ice_candidate(o))};
    if (t == "ping") return c::Ping{QM_TRY(o.required<std::int64_t>("ts"))};
    if (t == "pong") return c::Pong{QM_TRY(o.required<std::int64_t>("ts"))};
    // A string reason outside the known names reads as ByeReason::Other instead of failing; a
    // non-string reason still fails.
    if (t == "bye") return c::Bye{QM_TRY(o.required<common::ByeReason>("reason"))};
    // The WebSocket power request keys its action as "op", while the ctl channel's power uses "a";
    // each writer below matches its reader.
    if (t == "power") return c::Power{QM_TRY(o.required<PowerAction>("op"))};
    if (t == "unlock") {
        c::Unlock m;
        m.ts = QM_TRY(o.required<std::int64_t>("ts"));
        m.sig = QM_TRY(o.required<std::string>("sig"));
        return m;
    }
    // Any other tag, including "unknown" as written by the writers below, lands here without
    // reading further members, so a tag this reader does not know does not fail the parse.
    return c::Unknown{};
}

// Absolute and relative pointer moves: x, y, dx and dy take any number the reader accepts as
// double, because limits such as MAX_REL_MOVE are not applied here.
Result<dc::PtrMsg, json::Error> read_ptr(Object o, std::string_view t) {
    if (t == "m") {
        dc::ptr::Move m;
        m.x = QM_TRY(o.required<double>("x"));
        m.y = QM_TRY(o.required<double>("y"));
        return m;
    }
    if (t == "r") {
        dc::ptr::Rel m;
        m.dx = QM_TRY(o.required<double>("dx"));
        m.dy = QM_TRY(o.required<double>("dy"));
        return m;
    }
    return dc::ptr::Unknown{};
}

Result<dc::InputMsg, json::Error> read_input(Object o, std::string_view t) {
    namespace in = dc::input;
    if (t == "b") {
        in::Button m;
        // Button and click count are taken as uint8_t, with no comparison against MAX_BUTTON in
        // this reader.
        m.button = QM_TRY(o.required<std::uint8_t>("b"));
        m.down = QM_TRY(o.required<bool>("d"));
        return m;
    }
    if (t == "c") {
        in::Click m;
        m.button = QM_TRY(o.required<std::uint8_t>("b"));
        m.count = QM_TRY(o.required<std::uint8_t>("n"));
        return m;
    }
    if (t == "s") {
        in::Scroll m;
        m.dx = QM_TRY(o.required<double>("dx"));
        m.dy = QM_TRY(o.required<double>("dy"));
        // A scroll without "ph" or "u" reads as Changed in pixels; write_input always writes both,
        // so a round trip keeps them even when they equal the defaults.
        m.phase = QM_TRY(o.defaulted<ScrollPhase>("ph", ScrollPhase::Changed));
        m.unit = QM_TRY(o.defaulted<ScrollUnit>("u", ScrollUnit::Pixel));
        return m;
    }
    if (t == "k") {
        in::Key m;
        m.hid = QM_TRY(o.required<std::uint32_t>("hid"));
        m.down = QM_TRY(o.required<bool>("d"));
        // Missing mods read as 0; the MODIFIER_MASK bound is not applied in this reader.
        m.mods = QM_TRY(o.defaulted<std::uint8_t>("mods", 0));
        return m;
    }
    if (t == "txt") return in::Text{QM_TRY(o.required<std::string>("s"))};
    // ReleaseAll carries nothing, so the tag alone is enough.
    if (t == "ra") return in::ReleaseAll{};
    if (t == "as") return in::AppSwitch{QM_TRY(o.required<dc::AppSwitchOp>("op"))};
    return in::Unknown{};
}

Result<dc::CtlClientMsg, json::Error> read_ctl_client(Object o, std::string_view t) {
    namespace ctl = dc::ctl_client;
    if (t == "clip") return ctl::Clip{QM_TRY(o.required<std::string>("text"))};
    if (t == "clipGet") return ctl::ClipGet{};
    if (t == "apps") return ctl::Apps{};
    if (t == "launch") return ctl::Launch{QM_TRY(o.required<std::string>("id"))};
    if (t == "power") return ctl::Power{QM_TRY(o.required<PowerAction>("a"))};
    if (t == "unlock") {
        ctl::Unlock m;
        m.ts = QM_TRY(o.required<std::int64_t>("ts"));
        m.sig = QM_TRY(o.required<std::string>("sig"));
        return m;
    }
    if (t == "setStream") {
        ctl::SetStream m;
        // Every member is optional, so {"t":"setStream"} alone yields a SetStream with all five
        // empty; write_ctl_client leaves the empty ones out, which keeps the round trip exact.
        m.display = QM_TRY(o.optional<std::uint32_t>("display"));
        m.fps = QM_TRY(o.optional<std::uint32_t>("fps"));
        m.kbps = QM_TRY(o.optional<std::uint32_t>("kbps"));
        m.max_w = QM_TRY(o.optional<std::uint32_t>("maxW"));
        m.max_h = QM_TRY(o.optional<std::uint32_t>("maxH"));
        return m;
    }
    if (t == "keyframe") return ctl::Keyframe{};
    if (t == "shortcut") return ctl::Shortcut{QM_TRY(o.required<common::Shortcut>("k"))};
    return ctl::Unknown{};
}

} // namespace

Result<ws::WsClientMsg, ParseError> parse_ws_client(std::string_view text) {
    // WebSocket frames get the larger limit of 262144 bytes; the three data-channel parsers below
    // share 65536.
    return read_tagged<ws::WsClientMsg>(text, limits::MAX_WS_MESSAGE, read_ws_client);
}

Result<dc::PtrMsg, ParseError> parse_ptr(std::string_view text) {
    return read_tagged<dc::PtrMsg>(text, limits::MAX_DC_MESSAGE, read_ptr);
}

Result<dc::InputMsg, ParseError> parse_input(std::string_view text) {
    return read_tagged<dc::InputMsg>(text, limits::MAX_DC_MESSAGE, read_input);
}

Result<dc::CtlClientMsg, ParseError> parse_ctl_client(std::string_view text) {
    return read_tagged<dc::CtlClientMsg>(text, limits::MAX_DC_MESSAGE, read_ctl_client);
}

// ---------------------------------------------------------------------------------------------
// The client's side

namespace {
// Builds the object into a fresh string: "t" always comes first, then whatever the callback
// writes, then the closing brace, so callbacks must write members only and never open or close the
// object.
template <class F> std::string write_object(std::string_view tag, F&& members) {
    std::string out;
    json::Writer w(out);
    w.begin_object().member("t", tag);
    members(w);
    w.end_object();
    return out;
}
} // namespace

std::string write_ws_client(const ws::WsClientMsg& m) {
    namespace c = ws::client;
    using W = json::Writer;
    // std::visit needs a callable for every alternative, so adding a message kind without a lambda
    // here fails to compile instead of writing nothing.
    return std::visit(
        overloaded{
            [](const c::Pair& p) {
                return write_object("pair", [&](W& w) {
                    w.member("devPub", p.dev_pub)
                        .member("devName", p.dev_name)
                        .member("devOs", p.dev_os)
                        .member("mac", p.mac);
                });
            },
            [](const c::Auth& a) {
                return write_object("auth", [&](W& w) {
                    w.member("deviceId", a.device_id).member("ts", a.ts).member("sig", a.sig);
                });
            },
            [](const c::Start& s) {
                return write_object("start", [&](W& w) {
                    w.member("display", s.display)
                        .member("maxW", s.max_w)
                        .member("maxH", s.max_h)
                        .member("fps", s.fps)
                        .member("kbps", s.kbps);
                });
            },
            [](const c::Answer& a) {
                return write_object("answer", [&](W& w) { w.member("sdp", a.sdp); });
            },
            [](const c::Ice& i) {
                // write_members adds candidate, sdpMid and sdpMLineIndex into the object
                // write_object already opened, mirroring how the reader takes them from the
                // message object.
                return write_object("ice", [&](W& w) { common::write_members(w, i.candidate); });
            },
            [](const c::Ping& p) {
                return write_object("ping", [&](W& w) { w.member("ts", p.ts); });
            },
            [](const c::Pong& p) {
                return write_object("pong", [&](W& w) { w.member("ts", p.ts); });
            },
            [](const c::Bye& b) {
                // Enums go out as their wire names, the same strings FromJson reads back.
                return write_object("bye",
                                    [&](W& w) { w.member("reason", common::wire_name(b.reason)); });
            },
            [](const c::Power& p) {
                return write_object("power",
                                    [&](W& w) { w.member("op", common::wire_name(p.op)); });
            },
            [](const c::Unlock& u) {
                return write_object("unlock",
                                    [&](W& w) { w.member("ts", u.ts).member("sig", u.sig); });
            },
            [](const c::Unknown&) { return write_object("unknown", [](W&) {}); },
        },
        m);
}

std::string write_ptr(const dc::PtrMsg& m) {
    using W = json::Writer;
    return std::visit(
        overloaded{
            [](const dc::ptr::Move& v) {
                return write_object("m", [&](W& w) { w.member("x", v.x).member("y", v.y); });
            },
            [](const dc::ptr::Rel& v) {
                return write_object("r", [&](W& w) { w.member("dx", v.dx).member("dy", v.dy); });
            },
            [](const dc::ptr::Unknown&) { return write_object("unknown", [](W&) {}); },
        },
        m);
}

std::string write_input(const dc::InputMsg& m) {
    namespace in = dc::input;
    using W = json::Writer;
    return std::visit(
        overloaded{
            [](const in::Button& v) {
                return write_object("b",
                                    [&](W& w) { w.member("b", v.button).member("d", v.down); });
            },
            [](const in::Click& v) {
                return write_object("c",
                                    [&](W& w) { w.member("b", v.button).member("n", v.count); });
            },
            [](const in::Scroll& v) {
                return write_object("s", [&](W& w) {
                    w.member("dx", v.dx)
                        .member("dy", v.dy)
                        .member("ph", common::wire_name(v.phase))
                        .member("u", common::wire_name(v.unit));
                });
            },
            [](const in::Key& v) {
                return write_object("k", [&](W& w) {
                    w.member("hid", v.hid).member("d", v.down).member("mods", v.mods);
                });
            },
            [](const in::Text& v) {
                return write_object("txt", [&](W& w) { w.member("s", v.text); });
            },
            [](const in::ReleaseAll&) { return write_object("ra", [](W&) {}); },
            [](const in::AppSwitch& v) {
                return write_object("as", [&](W& w) { w.member("op", dc::wire_name(v.op)); });
            },
            [](const in::Unknown&) { return write_object("unknown", [](W&) {}); },
        },
        m);
}

std::string write_ctl_client(const dc::CtlClientMsg& m) {
    namespace ctl = dc::ctl_client;
    using W = json::Writer;
    return std::visit(overloaded{
                          [](const ctl::Clip& v) {
                              return write_object("clip", [&](W& w) { w.member("text", v.text); });
                          },
                          [](const ctl::ClipGet&) { return write_object("clipGet", [](W&) {}); },
                          [](const ctl::Apps&) { return write_object("apps", [](W&) {}); },
                          [](const ctl::Launch& v) {
                              return write_object("launch", [&](W& w) { w.member("id", v.id); });
                          },
                          [](const ctl::Power& v) {
                              return write_object("power", [&](W& w) {
                                  w.member("a", common::wire_name(v.action));
                              });
                          },
                          [](const ctl::Unlock& v) {
                              return write_object("unlock", [&](W& w) {
                                  w.member("ts", v.ts).member("sig", v.sig);
                              });
                          },
                          [](const ctl::SetStream& v) {
                              return write_object("setStream", [&](W& w) {
                                  // The chained optional_member calls skip each empty field, and
                                  // read_ctl_client's optional lookups read those back as empty.
                                  w.optional_member("display", v.display)
                                      .optional_member("fps", v.fps)
                                      .optional_member("kbps", v.kbps)
                                      .optional_member("maxW", v.max_w)
                                      .optional_member("maxH", v.max_h);
                              });
                          },
                          [](const ctl::Keyframe&) { return write_object("keyframe", [](W&) {}); },
                          [](const ctl::Shortcut& v) {
                              return write_object("shortcut", [&](W& w) {
                                  w.member("k", common::wire_name(v.shortcut));
                              });
                          },
                          [](const ctl::Unknown&) { return write_object("unknown", [](W&) {}); },
                      },
                      m);
}

} // namespace quillmar_proto::messages
