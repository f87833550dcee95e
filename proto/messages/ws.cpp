/*
 * Writes the host's WebSocket messages and the info body as compact JSON. tag indexes TAGS by the
 * variant's active index. write_json opens the object, writes "t" from tag, and then visits the
 * message to add that kind's members in declaration order. write_ws_host wraps one message as the
 * text of a frame. InfoResponse has its own writer with a fixed member order.
 */
#include "proto/messages/ws.h"

#include <array>

#include "base/overloaded.h"

namespace quillmar_proto::messages::ws {

namespace {

// In the variant's order.
constexpr std::array<std::string_view, std::variant_size_v<WsHostMsg>> TAGS = {
    "hello", "pairPending", "paired", "ok",  "offer",  "ice",    "stream",
    "ping",  "pong",        "error",  "bye", "result", "denied", "unknown"};

} // namespace

std::string_view tag(const WsHostMsg& m) {
    return TAGS[m.index()];
}

void write_json(json::Writer& w, const WsHostMsg& m) {
    // "t" is written before the visit, so it comes first for every kind, including Unknown, whose
    // object holds only "t".
    w.begin_object().member("t", tag(m));
    std::visit(
        quillmar_base::overloaded{
            [&](const host::Hello& h) {
                w.member("v", h.v)
                    .member("hostId", h.host_id)
                    .member("hostFp", h.host_fp)
                    .member("name", h.name)
                    .member("nonce", h.nonce);
            },
            [&](const host::PairPending& p) { w.member("sas", p.sas); },
            [&](const host::Paired& p) {
                w.member("deviceId", p.device_id)
                    .member("hostPub", p.host_pub)
                    .member("sig", p.sig)
                    .member("perms", p.perms);
            },
            [&](const host::Ok& o) {
                w.member("session", o.session)
                    .member("perms", o.perms)
                    .key("displays")
                    .array(o.displays)
                    .key("caps")
                    .array(o.caps)
                    .member("locked", o.locked)
                    .member("idleTimeoutS", o.idle_timeout_s)
                    .optional_member("grants", o.grants)
                    .optional_member("agent", o.agent);
            },
            [&](const host::Offer& o) { w.member("sdp", o.sdp); },
            [&](const host::Ice& i) { common::write_members(w, i.candidate); },
            [&](const host::Stream& s) {
                w.member("display", s.display)
                    .member("w", s.w)
                    .member("h", s.h)
                    .member("fps", s.fps);
            },
            [&](const host::Ping& p) { w.member("ts", p.ts); },
            [&](const host::Pong& p) { w.member("ts", p.ts); },
            [&](const host::Error& e) { w.member("code", e.code).optional_member("msg", e.msg); },
            [&](const host::Bye& b) { w.member("reason", b.reason); },
            [&](const host::Result& r) { common::write_members(w, r); },
            [&](const host::Denied& d) { common::write_members(w, d); },
            [](const host::Unknown&) {},
        },
        m);
    w.end_object();
}

std::string write_ws_host(const WsHostMsg& m) {
    return common::write_text(m, write_json);
}

void write_json(json::Writer& w, const InfoResponse& r) {
    // Written in InfoResponse's declaration order, and "caps" is written even when it is empty.
    w.begin_object()
        .member("v", r.v)
        .member("hostId", r.host_id)
        .member("name", r.name)
        .member("os", r.os)
        .member("agent", r.agent)
        .member("port", r.port)
        .member("pairable", r.pairable)
        .key("caps")
        .array(r.caps);
    // "macs" is written only when at least one MAC is known.
    if (!r.macs.empty()) w.key("macs").array(r.macs);
    w.end_object();
}

} // namespace quillmar_proto::messages::ws
