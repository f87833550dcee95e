// Offer and answer: the offer the host makes, the checks of the peer's answer against it,
// and the small answering side that lets two engines of ours talk in tests.
#include <algorithm>

#include <fmt/format.h>

#include "webrtc/sdp.h"
#include "webrtc/text.h"

namespace quillmar_webrtc::sdp {

using quillmar_base::err;
using text::ieq;

// Builds the host's offer: a video section when o.video is set, then a data section when o.data is
// set. The sections are added in that order, and each mid is appended to the BUNDLE group in the
// same order. With both defaults the group reads "0 1".
SessionDescription build_offer(const OfferOptions& o) {
    SessionDescription d;
    d.session_id = o.session_id;

    // Every offered section gets the same ICE credentials, fingerprint and candidates. Whichever
    // section the answer makes the bundle transport, the values agree. Setup is actpass, which
    // leaves the DTLS role for the answer to pick.
    auto transport = [&](MediaSection& m) {
        m.ice_ufrag = o.ice.ufrag;
        m.ice_pwd = o.ice.pwd;
        m.ice_options = {"trickle"};
        m.fingerprint = o.fingerprint;
        m.setup = Setup::ActPass;
        m.candidates = o.candidates;
    };

    if (o.video) {
        const VideoOffer& vo = *o.video;
        MediaSection v;
        v.kind = "video";
        v.proto = "UDP/TLS/RTP/SAVPF";
        // The H.264 payload type is listed first on the m= line. With the defaults the line starts
        // "108", and 109 is appended below when rtx is offered.
        v.formats = {std::to_string(vo.payload_type)};
        transport(v);
        v.mid = vo.mid;
        // The ids come from VideoOffer (2, 3 and 4 by default). read_answer keeps an extension
        // from the peer only when its id equals the one offered here.
        v.extmaps = {{vo.abs_send_time_id, std::string(URI_ABS_SEND_TIME)},
                     {vo.transport_cc_id, std::string(URI_TRANSPORT_CC)},
                     {vo.playout_delay_id, std::string(URI_PLAYOUT_DELAY)}};
        v.direction = Direction::SendOnly;
        v.msid = vo.stream_id + " " + vo.track_id;
        v.rtcp_mux = true;
        v.rtcp_rsize = true;
        Codec h264;
        h264.payload_type = vo.payload_type;
        h264.name = "H264";
        h264.clock_rate = vo.clock_rate;
        h264.feedback = vo.feedback;
        h264.fmtp = vo.fmtp;
        v.codecs = {h264};
        std::vector<std::uint32_t> ssrcs = {vo.ssrc};
        if (vo.rtx_payload_type) {
            v.formats.push_back(std::to_string(*vo.rtx_payload_type));
            Codec rtx;
            rtx.payload_type = *vo.rtx_payload_type;
            rtx.name = "rtx";
            rtx.clock_rate = vo.clock_rate;
            // The apt parameter ties rtx to the H.264 payload type, for example "apt=108".
            // read_answer finds the peer's rtx codec by this same parameter.
            rtx.fmtp = fmt::format("apt={}", vo.payload_type);
            v.codecs.push_back(rtx);
            // The FID group lists the primary SSRC first and the retransmission SSRC second.
            // read_offer reads fid_group[0] as the video SSRC and fid_group[1] as the rtx SSRC.
            v.fid_group = {vo.ssrc, vo.rtx_ssrc};
            ssrcs.push_back(vo.rtx_ssrc);
        }
        // Each SSRC gets a cname line and an msid line. The msid value repeats the section's
        // "stream track" pair, which is "quillmar screen" by default.
        for (auto ssrc : ssrcs) {
            v.ssrcs.push_back({ssrc, "cname", vo.cname});
            v.ssrcs.push_back({ssrc, "msid", *v.msid});
        }
        d.bundle.push_back(vo.mid);
        d.media.push_back(std::move(v));
    }

    if (o.data) {
        MediaSection a;
        a.kind = "application";
        a.proto = "UDP/DTLS/SCTP";
        a.formats = {"webrtc-datachannel"};
        transport(a);
        a.mid = o.data->mid;
        a.sctp_port = o.data->sctp_port;
        a.max_message_size = o.data->max_message_size;
        d.bundle.push_back(o.data->mid);
        d.media.push_back(std::move(a));
    }
    return d;
}

// The first pass pairs sections by index: kinds must match, and candidates are gathered from
// accepted sections. A port of 0 marks a refused section, which is skipped before its mid is
// compared. Transport values are then read from one accepted section. A second pass reads the
// video and data settings from each accepted section.
Result<Negotiated, Error> read_answer(const SessionDescription& offer,
                                      const SessionDescription& answer) {
    if (answer.media.size() != offer.media.size())
        return err(Error{fmt::format("answer has {} media sections, the offer {}",
                                     answer.media.size(), offer.media.size())});
    Negotiated n;
    n.remote_ice_lite = answer.ice_lite;
    const MediaSection* transport = nullptr;
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        const auto& om = offer.media[i];
        const auto& am = answer.media[i];
        if (am.kind != om.kind)
            return err(
                Error{fmt::format("media section {} is {}, offered {}", i, am.kind, om.kind)});
        if (am.port == 0) continue; // refused by the peer
        // The mid is compared only when the offered section had one. An answer section carrying a
        // mid where the offer had none passes this check.
        if (om.mid && am.mid != om.mid)
            return err(Error{fmt::format("media section {} has the wrong mid", i)});
        ++accepted;
        if (!transport) transport = &am;
        for (const auto& c : am.candidates)
            n.candidates.push_back(c);
    }
    if (!transport) return err(Error{"answer accepts no media section"});
    // A single accepted section needs no BUNDLE group. With two or more, each accepted section
    // must have a mid listed in the answer's group.
    if (accepted > 1) {
        // One transport for everything: the peer must bundle what it accepted.
        for (const auto& am : answer.media)
            if (am.port != 0 && (!am.mid || std::find(answer.bundle.begin(), answer.bundle.end(),
                                                      *am.mid) == answer.bundle.end()))
                return err(Error{"answer does not bundle its media"});
    }
    // With BUNDLE the first mid of the group carries the transport.
    if (!answer.bundle.empty())
        for (const auto& am : answer.media)
            if (am.mid == answer.bundle.front()) transport = &am;

    // The ufrag_of, pwd_of, fingerprint_of and setup_of lookups fall back to session-level values,
    // so the answer may carry these at either level.
    auto ufrag = answer.ufrag_of(*transport);
    auto pwd = answer.pwd_of(*transport);
    if (!ufrag || !pwd) return err(Error{"answer lacks ice-ufrag or ice-pwd"});
    n.remote_ice = {*ufrag, *pwd};
    auto fp = answer.fingerprint_of(*transport);
    if (!fp) return err(Error{"answer lacks a fingerprint"});
    n.remote_fingerprint = *fp;
    auto setup = answer.setup_of(*transport);
    // actpass and holdconn are refused here, because the answer has to settle the DTLS role.
    if (!setup || (*setup != Setup::Active && *setup != Setup::Passive))
        return err(Error{"answer setup must be active or passive"});
    n.remote_setup = *setup;

    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        const auto& om = offer.media[i];
        const auto& am = answer.media[i];
        if (am.port == 0) continue;
        if (om.kind == "video") {
            // A video section without a direction attribute counts as sendrecv. Against a
            // send-only offered section, that fails the check below.
            auto dir = am.direction.value_or(Direction::SendRecv);
            if (om.direction == Direction::SendOnly && dir != Direction::RecvOnly &&
                dir != Direction::Inactive)
                return err(Error{"answer to a send-only section must be recvonly or inactive"});
            // An inactive video answer leaves video_accepted false and every video field of n
            // unset.
            if (dir == Direction::Inactive) continue;
            if (!am.rtcp_mux) return err(Error{"answer lacks rtcp-mux"});
            n.video_accepted = true;
            // The order follows the answer's m= line, because the parser builds codecs in m=
            // order.
            n.video_payload_types = am.payload_types();
            n.rtcp_rsize = am.rtcp_rsize;
            std::optional<std::uint8_t> h264_pt;
            // The H.264 payload type is the last H.264 codec in the offered section; build_offer
            // writes exactly one.
            for (const auto& oc : om.codecs)
                if (ieq(oc.name, "H264")) h264_pt = oc.payload_type;
            for (const auto& c : am.codecs) {
                if (h264_pt && c.payload_type == *h264_pt) n.video_feedback = c.feedback;
                // An rtx codec counts only when its apt names the offered H.264 payload type and
                // its own payload type was also offered. For example, "109 rtx/90000" with
                // "apt=108" against our offer gives 109.
                if (ieq(c.name, "rtx") && h264_pt &&
                    c.fmtp_param("apt") == std::to_string(*h264_pt) && om.codec(c.payload_type))
                    n.rtx_payload_type = c.payload_type;
            }
            // Header extensions keep the ids we offered; one we did not offer is not used.
            auto ext = [&](std::string_view uri) -> std::optional<std::uint16_t> {
                // Example: the offer has transport-cc at 3. An answer with 3 yields 3. An answer
                // with 5, or with no transport-cc line, yields nullopt.
                auto id = am.extmap_id(uri);
                if (id && om.extmap_id(uri) == id) return id;
                return std::nullopt;
            };
            n.abs_send_time_id = ext(URI_ABS_SEND_TIME);
            n.transport_cc_id = ext(URI_TRANSPORT_CC);
            n.playout_delay_id = ext(URI_PLAYOUT_DELAY);
            // The first a=ssrc line of the answer's video section names the peer's SSRC.
            if (!am.ssrcs.empty()) n.peer_video_ssrc = am.ssrcs.front().ssrc;
        } else if (om.kind == "application") {
            // The application section is accepted by its port alone. The SCTP port and message
            // size stay nullopt when the answer omits them.
            n.data_accepted = true;
            n.remote_sctp_port = am.sctp_port;
            n.remote_max_message_size = am.max_message_size;
        }
    }
    return n;
}

// Mirrors the offer section by section, copying kind, proto, formats, mid and the BUNDLE group.
// Candidates go only into the first section. A kind other than video or application is refused
// with port 0.
SessionDescription build_answer(const SessionDescription& offer, const AnswerOptions& o) {
    SessionDescription d;
    d.session_id = o.session_id;
    d.bundle = offer.bundle;
    bool first = true;
    for (const auto& om : offer.media) {
        MediaSection m;
        m.kind = om.kind;
        m.proto = om.proto;
        m.formats = om.formats;
        m.mid = om.mid;
        m.ice_ufrag = o.ice.ufrag;
        m.ice_pwd = o.ice.pwd;
        m.fingerprint = o.fingerprint;
        m.setup = o.setup;
        if (first) m.candidates = o.candidates;
        first = false;
        if (om.kind == "video") {
            // A send-only offer gets recvonly. Any other offered direction, including none, gets
            // sendrecv.
            m.direction =
                om.direction == Direction::SendOnly ? Direction::RecvOnly : Direction::SendRecv;
            m.rtcp_mux = true;
            m.rtcp_rsize = om.rtcp_rsize;
            // Copying the offered codecs and extmaps accepts everything on offer under the offered
            // ids. read_answer's extension-id check then keeps each of them.
            m.codecs = om.codecs;
            m.extmaps = om.extmaps;
        } else if (om.kind == "application") {
            m.sctp_port = om.sctp_port;
            // The message size is the answering side's own limit from AnswerOptions, not the value
            // the offer carried.
            m.max_message_size = o.max_message_size;
        } else {
            m.port = 0;
        }
        d.media.push_back(std::move(m));
    }
    return d;
}

// ICE credentials and the fingerprint come from the first section, with session-level fallback.
// Every section is then scanned: candidates are collected from all of them. A later non-refused
// application section with an sctp-port, or a later video section, overwrites the values taken
// from an earlier one.
Result<OfferInfo, Error> read_offer(const SessionDescription& offer) {
    if (offer.media.empty()) return err(Error{"offer has no media"});
    const auto& first = offer.media.front();
    OfferInfo info;
    auto ufrag = offer.ufrag_of(first);
    auto pwd = offer.pwd_of(first);
    auto fp = offer.fingerprint_of(first);
    if (!ufrag || !pwd || !fp) return err(Error{"offer lacks ICE credentials or a fingerprint"});
    info.remote_ice = {*ufrag, *pwd};
    info.remote_fingerprint = *fp;
    for (const auto& m : offer.media) {
        for (const auto& c : m.candidates)
            info.candidates.push_back(c);
        if (m.kind == "application" && m.port != 0 && m.sctp_port) {
            info.data = true;
            info.sctp_port = m.sctp_port;
            info.max_message_size = m.max_message_size;
        }
        if (m.kind != "video") continue;
        for (const auto& c : m.codecs)
            if (ieq(c.name, "H264") && c.fmtp_param("packetization-mode") == "1") {
                info.video_payload_type = c.payload_type;
                break;
            }
        // A two-entry FID group supplies both SSRCs. Without one, only the first a=ssrc line's
        // SSRC is read, and rtx_ssrc stays unset.
        if (m.fid_group.size() == 2) {
            info.video_ssrc = m.fid_group[0];
            info.rtx_ssrc = m.fid_group[1];
        } else if (!m.ssrcs.empty()) {
            info.video_ssrc = m.ssrcs.front().ssrc;
        }
    }
    return info;
}

} // namespace quillmar_webrtc::sdp
