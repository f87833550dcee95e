// The SDP writer: "\r\n" line endings, attributes in the order browsers write them.
#include <fmt/format.h>

#include "webrtc/sdp.h"

namespace quillmar_webrtc::sdp {

namespace {

// Per-section ICE credentials and options, DTLS fingerprint and setup role, each written only when
// set. The order matches the session-level block in SessionDescription::to_string.
void write_transport(std::string& s, const MediaSection& m) {
    if (m.ice_ufrag) s += fmt::format("a=ice-ufrag:{}\r\n", *m.ice_ufrag);
    if (m.ice_pwd) s += fmt::format("a=ice-pwd:{}\r\n", *m.ice_pwd);
    if (!m.ice_options.empty())
        s += fmt::format("a=ice-options:{}\r\n", fmt::join(m.ice_options, " "));
    if (m.fingerprint) s += fmt::format("a=fingerprint:{}\r\n", *m.fingerprint);
    if (m.setup) s += fmt::format("a=setup:{}\r\n", to_string(*m.setup));
}

} // namespace

std::string_view to_string(Direction d) {
    switch (d) {
    case Direction::SendRecv:
        return "sendrecv";
    case Direction::SendOnly:
        return "sendonly";
    case Direction::RecvOnly:
        return "recvonly";
    case Direction::Inactive:
        return "inactive";
    }
    // Reached only for a value outside the listed enumerators.
    return "sendrecv";
}

std::string_view to_string(Setup s) {
    switch (s) {
    case Setup::ActPass:
        return "actpass";
    case Setup::Active:
        return "active";
    case Setup::Passive:
        return "passive";
    case Setup::HoldConn:
        return "holdconn";
    }
    // Reached only for a value outside the listed enumerators.
    return "actpass";
}

// Writes the session lines (v, o, s, t) first. Then come the BUNDLE group, the session-level
// ICE/DTLS attributes and msid-semantic, and after them each media section in the order of
// `media`.
std::string SessionDescription::to_string() const {
    std::string s;
    s += "v=0\r\n";
    // The origin always uses "-" as the username and the IPv4 loopback address; the session id and
    // version are written as stored.
    s += fmt::format("o=- {} {} IN IP4 127.0.0.1\r\n", session_id, session_version);
    s += "s=-\r\n";
    s += "t=0 0\r\n";
    if (!bundle.empty()) s += fmt::format("a=group:BUNDLE {}\r\n", fmt::join(bundle, " "));
    if (ice_lite) s += "a=ice-lite\r\n";
    if (ice_ufrag) s += fmt::format("a=ice-ufrag:{}\r\n", *ice_ufrag);
    if (ice_pwd) s += fmt::format("a=ice-pwd:{}\r\n", *ice_pwd);
    if (!ice_options.empty()) s += fmt::format("a=ice-options:{}\r\n", fmt::join(ice_options, " "));
    if (fingerprint) s += fmt::format("a=fingerprint:{}\r\n", *fingerprint);
    if (setup) s += fmt::format("a=setup:{}\r\n", sdp::to_string(*setup));
    // Written for every description, whether or not any section carries an msid.
    s += "a=msid-semantic: WMS *\r\n";
    for (const auto& m : media) {
        s += fmt::format("m={} {} {} {}\r\n", m.kind, m.port, m.proto, fmt::join(m.formats, " "));
        s += fmt::format("c={}\r\n", m.connection);
        // Candidates and end-of-candidates come before the transport attributes, each candidate as
        // its to_sdp() text after "a=".
        for (const auto& c : m.candidates)
            s += fmt::format("a={}\r\n", c.to_sdp());
        if (m.end_of_candidates) s += "a=end-of-candidates\r\n";
        write_transport(s, m);
        if (m.mid) s += fmt::format("a=mid:{}\r\n", *m.mid);
        for (const auto& e : m.extmaps)
            s += fmt::format("a=extmap:{} {}\r\n", e.id, e.uri);
        if (m.direction) s += fmt::format("a={}\r\n", sdp::to_string(*m.direction));
        if (m.msid) s += fmt::format("a=msid:{}\r\n", *m.msid);
        if (m.rtcp_mux) s += "a=rtcp-mux\r\n";
        if (m.rtcp_rsize) s += "a=rtcp-rsize\r\n";
        // Worked example: payload 111, opus, 48000 Hz, 2 channels gives "a=rtpmap:111
        // opus/48000/2". A codec with no name gets no rtpmap line but still gets its rtcp-fb and
        // fmtp lines.
        for (const auto& c : m.codecs) {
            if (!c.name.empty()) {
                s += fmt::format("a=rtpmap:{} {}/{}", c.payload_type, c.name, c.clock_rate);
                if (c.channels) s += fmt::format("/{}", *c.channels);
                s += "\r\n";
            }
            for (const auto& fb : c.feedback)
                s += fmt::format("a=rtcp-fb:{} {}\r\n", c.payload_type, fb);
            if (!c.fmtp.empty()) s += fmt::format("a=fmtp:{} {}\r\n", c.payload_type, c.fmtp);
        }
        // Written only when the group holds exactly two SSRCs, first then second.
        if (m.fid_group.size() == 2)
            s += fmt::format("a=ssrc-group:FID {} {}\r\n", m.fid_group[0], m.fid_group[1]);
        for (const auto& l : m.ssrcs) {
            // An empty value gives "a=ssrc:<ssrc> <attribute>" with no colon; otherwise the value
            // follows a colon.
            s += fmt::format("a=ssrc:{} {}", l.ssrc, l.attribute);
            if (!l.value.empty()) s += fmt::format(":{}", l.value);
            s += "\r\n";
        }
        // SCTP lines come last in a section, after any RTP attributes.
        if (m.sctp_port) s += fmt::format("a=sctp-port:{}\r\n", *m.sctp_port);
        if (m.max_message_size) s += fmt::format("a=max-message-size:{}\r\n", *m.max_message_size);
    }
    return s;
}

} // namespace quillmar_webrtc::sdp
