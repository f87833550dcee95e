/*
 * Checks remote ICE candidates against the address rules and a per-session cap, either one
 * trickled line at a time or by filtering an SDP answer line by line, and carries out the driver's
 * commands. create_offer sets `pending_offer_` and `video_mid_`, and accept_answer then consumes
 * the pending offer and requires an H.264 writer on that mid. The answer's candidates and trickled
 * ones add to the same `remote_candidates_` count, so the cap covers both. handle_command runs
 * each command and sends its result on that command's reply.
 */
#include "rtc/signaling.h"

#include <algorithm>

#include "base/log.h"
#include "base/overloaded.h"
#include "base/utf8.h"
#include "rtc/codec.h"
#include "rtc/driver.h"

namespace quillmar_rtc::signaling {

using error::RtcError;
using quillmar_base::err;

namespace {
constexpr std::string_view TARGET = "quillmar_rtc::signaling";

// Counts as white space the ASCII controls from tab to carriage return, the space, and a fixed
// list of Unicode space and separator code points.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Without leading and trailing Unicode white space; bad sequences are not white space.
std::string_view trim(std::string_view s) {
    // The first loop moves `start` past leading white space. The second sets `end` just after each
    // character that is not white space or does not decode. Example: " ab " gives start 1 and end
    // 3, so the result is "ab".
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t next = start;
        auto c = quillmar_base::utf8::decode_next(s, next);
        if (!c || !is_white_space(*c)) break;
        start = next;
    }
    std::size_t end = start, pos = start;
    while (pos < s.size()) {
        auto c = quillmar_base::utf8::decode_next(s, pos);
        if (!c || !is_white_space(*c)) end = pos;
    }
    return s.substr(start, end - start);
}

// Strips ASCII white space only, so the CR and LF of an SDP line do not reach the parser while the
// line itself is kept as written.
std::string_view trim_ascii_right(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                          s.back() == '\n' || s.back() == '\v' || s.back() == '\f'))
        s.remove_suffix(1);
    return s;
}
} // namespace

Result<quillmar_webrtc::ice::Candidate, RtcError>
parse_candidate(std::string_view line, const std::optional<AddressFilter>& filter) {
    std::string_view s = trim(line);
    // "a=candidate:…" and "candidate:…" both reach the parser as "candidate:…".
    if (s.size() >= 2 && s.substr(0, 2) == "a=") s.remove_prefix(2);
    auto parsed = quillmar_webrtc::ice::Candidate::parse(s);
    if (!parsed) return err(RtcError::bad_candidate(std::move(parsed).error()));
    auto c = std::move(*parsed);
    if (!c.is_udp()) return err(RtcError::bad_candidate("only udp candidates"));
    // Candidates without an address, such as mDNS ones, skip these checks. Unspecified and
    // multicast addresses are refused even when no filter is set.
    if (c.ip) {
        // Judged as written: an IPv4-mapped address reaches the filter as IPv6.
        if (c.ip->is_unspecified() || c.ip->is_multicast())
            return err(RtcError::bad_candidate("address not allowed"));
        if (filter && !(*filter)(*c.ip)) return err(RtcError::bad_candidate("address not allowed"));
    }
    return c;
}

Result<std::string, RtcError> filter_sdp_candidates(std::string_view sdp,
                                                    const std::optional<AddressFilter>& filter,
                                                    std::size_t& count) {
    // The size is checked before any other work on the SDP.
    if (sdp.size() > MAX_SDP) return err(RtcError::bad_sdp("sdp too large"));
    std::string out;
    out.reserve(sdp.size());
    std::size_t pos = 0;
    while (pos < sdp.size()) {
        // Each line keeps its own newline, and a final line without one runs to the end of the
        // input. The output is the input minus whole lines, with line endings untouched.
        const auto nl = sdp.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? sdp.size() : nl + 1;
        const std::string_view line = sdp.substr(pos, end - pos);
        pos = end;
        const std::string_view bare = trim_ascii_right(line);
        // The size test makes the 12-character prefix comparison safe. Any line without that
        // prefix is copied through unchanged.
        const bool candidate = bare.size() > 11 && bare.substr(0, 12) == "a=candidate:";
        if (!candidate) {
            out.append(line);
            continue;
        }
        // The cap is checked before parsing, and `count` already includes the session's trickled
        // candidates. With `count` at 15 on entry, the first good candidate is kept and brings it
        // to 16, and every candidate line after that is dropped.
        if (count >= MAX_REMOTE_CANDIDATES) {
            QLOG_DEBUG(TARGET, "candidate over cap dropped");
            continue;
        }
        // A refused candidate drops only its own line. The SDP as a whole still succeeds.
        auto c = parse_candidate(bare, filter);
        if (!c) {
            QLOG_WARN(TARGET, "sdp candidate dropped", {"error", c.error()});
            continue;
        }
        ++count;
        out.append(line);
    }
    return out;
}

} // namespace quillmar_rtc::signaling

// ---------------------------------------------------------------------------------------------
// The driver's execution of the session's commands.

namespace quillmar_rtc::driver {

using quillmar_base::err;
namespace we = quillmar_webrtc::engine;

namespace {
// The same text that session-config validation uses for this rule.
const char* const NEED_KBPS = "need 0 < min_kbps <= max_kbps";

// Ptr is unordered with no retransmits, while Input and Ctl keep ChannelConfig's defaults for
// both. Each channel gets a fixed stream id: 1, 2 and 3.
we::ChannelConfig channel_config(DataChannel c) {
    we::ChannelConfig cfg;
    cfg.label = std::string(channels::label(c));
    cfg.protocol = "";
    switch (c) {
    case DataChannel::Ptr:
        cfg.ordered = false;
        cfg.max_retransmits = 0;
        cfg.stream_id = 1;
        break;
    case DataChannel::Input:
        cfg.stream_id = 2;
        break;
    case DataChannel::Ctl:
        cfg.stream_id = 3;
        break;
    }
    return cfg;
}
} // namespace

Result<std::string, RtcError> Driver::create_offer() {
    // `video_mid_` stays set after the answer consumes the pending offer, so a session gets only
    // one offer.
    if (pending_offer_ || video_mid_) return err(RtcError::state("offer already created"));
    engine_port::OfferSpec spec{"quillmar", "screen", {}};
    const DataChannel order[] = {DataChannel::Ptr, DataChannel::Input, DataChannel::Ctl};
    for (auto c : order)
        spec.channels.push_back(channel_config(c));
    auto made = engine_->create_offer(spec);
    if (!made) return err(RtcError::engine(made.error().text));
    // An engine error and an offer with nothing in it are reported as different errors.
    if (!*made) return err(RtcError::state("nothing to offer"));
    auto& [offer, pending] = **made;
    // Channel ids come back in the order of `spec.channels`. Pairing them with `order` maps at
    // most the three channels.
    for (std::size_t i = 0; i < offer.channel_ids.size() && i < 3; ++i)
        channel_map_[offer.channel_ids[i]] = order[i];
    pending_offer_ = std::move(pending);
    video_mid_ = offer.video_mid;
    return std::move(offer.sdp);
}

Result<void, RtcError> Driver::accept_answer(const std::string& sdp) {
    // Because the offer is moved out first, every failure below leaves no offer pending. Since
    // create_offer refuses again, the answer cannot be tried a second time.
    auto pending = std::move(pending_offer_); // consumed whatever comes of this answer
    if (!pending) return err(RtcError::state("no offer pending"));
    auto filtered =
        signaling::filter_sdp_candidates(sdp, config_.address_filter, remote_candidates_);
    if (!filtered) return err(std::move(filtered).error());
    auto accepted = engine_->accept_answer(std::move(pending), *filtered);
    if (!accepted) {
        const auto& e = accepted.error();
        // Parse failures come back as bad_sdp and all other engine failures as engine errors.
        return err(e.parse ? RtcError::bad_sdp(e.text) : RtcError::engine(e.text));
    }
    if (!video_mid_) return err(RtcError::state("no video m-line"));
    const auto pts = engine_->remote_payload_types(*video_mid_);
    // Both the payload type and a writer on the video mid are needed. `video_ready_` is set only
    // after both are confirmed.
    const bool h264 = std::find(pts.begin(), pts.end(), codec::H264_PAYLOAD_TYPE) != pts.end();
    if (!h264 || !engine_->has_writer(*video_mid_))
        return err(RtcError::bad_sdp("peer did not accept H.264 42e01f"));
    video_ready_ = codec::H264_PAYLOAD_TYPE;
    return {};
}

Result<void, RtcError> Driver::add_remote_candidate(const std::string& line) {
    // A refused candidate takes no slot. A parsed one takes its slot before the engine sees it, so
    // a slot is used even if the engine then fails.
    auto c = signaling::parse_candidate(line, config_.address_filter);
    if (!c) return err(std::move(c).error());
    if (remote_candidates_ >= signaling::MAX_REMOTE_CANDIDATES)
        return err(RtcError::bad_candidate("too many remote candidates"));
    ++remote_candidates_;
    auto added = engine_->add_remote_candidate(*c);
    if (!added) return err(RtcError::engine(added.error().text));
    return {};
}

Result<void, RtcError> Driver::send(DataChannel channel, bool binary,
                                    const std::vector<std::uint8_t>& data) {
    // The size limit is checked before the channel is looked up.
    if (data.size() > MAX_MESSAGE) return err(RtcError::too_large(data.size()));
    const std::string label(channels::label(channel));
    const auto id = id_of(channel);
    // A channel with no id yet, as before create_offer, and a channel not open both give not_open.
    if (!id || !engine_->channel_open(*id)) return err(RtcError::not_open(label));
    auto w = engine_->channel_write(*id, binary, data);
    if (!w) {
        // A full buffer gets its own error, separate from the other engine failures.
        if (w.error().kind == we::Error::Kind::BufferFull)
            return err(RtcError::send_buffer_full(label));
        return err(RtcError::engine(w.error().text));
    }
    return {};
}

Result<void, RtcError> Driver::set_bitrate(std::uint64_t min_kbps, std::uint64_t max_kbps) {
    // Kilobits per second become bits per second: 300 becomes 300000. Without bandwidth
    // estimation, valid bounds are accepted and do nothing.
    if (min_kbps == 0 || min_kbps > max_kbps) return err(RtcError::config(NEED_KBPS));
    if (engine_->bwe_enabled()) engine_->set_bwe_bounds(min_kbps * 1000, max_kbps * 1000);
    return {};
}

void Driver::handle_command(Command c) {
    // A reply nobody waits for any more is dropped by the one-shot itself.
    std::visit(
        quillmar_base::overloaded{
            [&](command::CreateOffer& k) { k.reply.send(create_offer()); },
            [&](command::AcceptAnswer& k) { k.reply.send(accept_answer(k.sdp)); },
            [&](command::AddRemoteCandidate& k) {
                k.reply.send(add_remote_candidate(k.candidate));
            },
            [&](command::Send& k) { k.reply.send(send(k.channel, k.binary, k.data)); },
            [&](command::SetBitrate& k) { k.reply.send(set_bitrate(k.min_kbps, k.max_kbps)); },
            [&](command::Close&) {},
        },
        c);
}

} // namespace quillmar_rtc::driver
