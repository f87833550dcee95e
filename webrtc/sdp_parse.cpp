// The SDP reader: line checks, the m= line, and one handler per attribute we understand.
#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"
#include "webrtc/sdp.h"
#include "webrtc/text.h"

namespace quillmar_webrtc::sdp {

using quillmar_base::err;
using text::ieq;
using text::parse_uint;
using text::split;
using text::words;

namespace {

// The byte limit applies to each line after its trailing '\r' has been removed.
constexpr std::size_t MAX_LINE_BYTES = 4096;
constexpr std::size_t MAX_FORMATS = 64;
constexpr std::size_t MAX_FEEDBACK = 32;
constexpr std::size_t MAX_EXTMAPS = 32;
constexpr std::size_t MAX_SSRC_LINES = 64;
// Each bundled mid must name a section, so the group can hold no more mids than there can be
// sections.
constexpr std::size_t MAX_BUNDLE = MAX_MEDIA_SECTIONS;
constexpr std::size_t MAX_TOKEN_BYTES = 256;

// Token check with the length capped at MAX_TOKEN_BYTES.
bool is_token(std::string_view s) {
    return text::is_token(s, MAX_TOKEN_BYTES);
}

// "sha-256 AB:CD:..." with a known hash name and colon-separated hex pairs.
bool valid_fingerprint(std::string_view v) {
    // The first space splits the hash name from the hex digest, for example "sha-256" and
    // "AB:CD:...".
    auto sp = v.find(' ');
    if (sp == std::string_view::npos) return false;
    auto alg = v.substr(0, sp);
    auto hex = v.substr(sp + 1);
    // Digest sizes in bytes. The digest must have exactly that many colon-separated parts, so
    // sha-256 needs 32 of them.
    static constexpr std::pair<std::string_view, std::size_t> HASHES[] = {
        {"sha-1", 20}, {"sha-224", 28}, {"sha-256", 32}, {"sha-384", 48}, {"sha-512", 64}};
    std::size_t want = 0;
    for (const auto& [name, size] : HASHES)
        if (ieq(alg, name)) want = size;
    if (want == 0) return false;
    auto parts = split(hex, ':');
    if (parts.size() != want) return false;
    // Each part must be exactly two hex digits, in either case.
    return std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
        return p.size() == 2 && std::all_of(p.begin(), p.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                          (c >= 'A' && c <= 'F');
               });
    });
}

// Any proto containing "RTP/" counts, such as "UDP/TLS/RTP/SAVPF" but not "UDP/DTLS/SCTP".
// media_line reads the formats as payload types only for such protos.
bool is_rtp_proto(std::string_view proto) {
    return proto.find("RTP/") != std::string_view::npos;
}

// One a= line, split at its first colon.
struct Attribute {
    // Kept whole because candidate() hands the full "candidate:..." text to ice::Candidate::parse.
    std::string_view line; // everything after "a="
    std::string_view name;
    std::string_view value;
    bool session;    // before the first m= line
    // Points into d.media. It stays valid while a handler runs, because no handler adds sections.
    MediaSection* m; // the current section, null at session level
};

// A one-use reader. run() feeds lines in order, and media_line appends to d.media and pending
// together, so pending[i] always belongs to d.media[i]. Codec lines fill pending codecs, and
// finish_section moves them into the sections once every line has been read.
struct Parser {
    using Done = Result<void, Error>;

    SessionDescription d;
    // The 1-based number of the line being read, used by fail(). Errors raised after the loop
    // carry no line number.
    std::size_t line_no = 0;
    // Per section: the rtpmap/fmtp/rtcp-fb lines, collected before the codecs are built.
    struct Pending {
        // Built by media_line, one codec per payload type in m= order. rtpmap, fmtp and rtcp-fb
        // lines fill them in.
        std::vector<Codec> codecs; // one per payload type of the m= line
        // Feedback from "a=rtcp-fb:*" lines. finish_section adds it to every codec of the section.
        std::vector<std::string> wildcard_feedback;
        // The arrays are indexed by payload type and sized 128 to match the bound of 127 used when
        // payload types are read. They catch a repeated rtpmap or fmtp for the same type.
        bool have_rtpmap[128] = {};
        bool have_fmtp[128] = {};
    };
    std::vector<Pending> pending;

    Error fail(std::string_view what) const {
        return Error{fmt::format("line {}: {}", line_no, what)};
    }

    // Searches only the latest section's pending codecs. It returns null when the text is not a
    // payload type up to 127, when no m= line has been seen yet, or when the m= line did not list
    // the type.
    Codec* codec_for(std::string_view pt_text) {
        auto pt = parse_uint<std::uint8_t>(pt_text, 127);
        if (!pt || pending.empty()) return nullptr;
        for (auto& c : pending.back().codecs)
            if (c.payload_type == *pt) return &c;
        return nullptr;
    }

    // A second value for a single-valued attribute fails the parse. For example, two a=mid lines
    // give "line N: repeated mid".
    template <class T> Done once(std::optional<T>& slot, T value, std::string_view name) {
        if (slot) return err(fail(fmt::format("repeated {}", name)));
        slot = std::move(value);
        return {};
    }

    Done media_line(std::string_view v) {
        if (d.media.size() >= MAX_MEDIA_SECTIONS) return err(fail("too many media sections"));
        auto w = words(v);
        if (w.size() < 4) return err(fail("m= line needs media, port, proto and a format"));
        MediaSection m;
        if (!is_token(w[0])) return err(fail("bad media type"));
        m.kind = std::string(w[0]);
        // Only the digits before any '/' are read, so "9/2" gives port 9.
        auto port = parse_uint<std::uint16_t>(w[1].substr(0, w[1].find('/')));
        if (!port) return err(fail("bad port"));
        m.port = *port;
        if (!is_token(w[2])) return err(fail("bad proto"));
        m.proto = std::string(w[2]);
        // At least four words were checked above, so the subtraction cannot wrap.
        if (w.size() - 3 > MAX_FORMATS) return err(fail("too many formats"));
        Pending p;
        for (std::size_t i = 3; i < w.size(); ++i) {
            if (!is_token(w[i])) return err(fail("bad format"));
            // For RTP protos each format must be a unique payload type from 0 to 127, and it gets
            // a blank codec. Other protos keep their formats only as tokens.
            if (is_rtp_proto(m.proto)) {
                auto pt = parse_uint<std::uint8_t>(w[i], 127);
                if (!pt) return err(fail("bad payload type"));
                for (const auto& c : p.codecs)
                    if (c.payload_type == *pt) return err(fail("repeated payload type"));
                Codec c;
                c.payload_type = *pt;
                p.codecs.push_back(c);
            }
            m.formats.emplace_back(w[i]);
        }
        d.media.push_back(std::move(m));
        pending.push_back(std::move(p));
        return {};
    }

    // --- attributes allowed at both levels

    Done ice_credential(const Attribute& a) {
        // One handler serves both credentials. A ufrag must be 4 to 256 characters and a pwd 22 to
        // 256, all of them ICE characters.
        bool ufrag = a.name == "ice-ufrag";
        std::size_t min = ufrag ? 4 : 22;
        if (a.value.size() < min || a.value.size() > 256 || !text::is_ice_chars(a.value))
            return err(fail(fmt::format("bad {}", a.name)));
        // a.m is non-null only at media level, so the session flag picks the session slot before
        // a.m is used.
        auto& slot = ufrag ? (a.session ? d.ice_ufrag : a.m->ice_ufrag)
                           : (a.session ? d.ice_pwd : a.m->ice_pwd);
        return once(slot, std::string(a.value), a.name);
    }

    Done ice_options(const Attribute& a) {
        auto& list = a.session ? d.ice_options : a.m->ice_options;
        for (auto w : words(a.value)) {
            // At most 16 options are allowed per level, counting those from earlier ice-options
            // lines.
            if (!is_token(w) || list.size() >= 16) return err(fail("bad ice-options"));
            list.emplace_back(w);
        }
        return {};
    }

    Done fingerprint(const Attribute& a) {
        // Every fingerprint line must be valid. Only the first one stored at that level is kept.
        if (!valid_fingerprint(a.value)) return err(fail("bad fingerprint"));
        auto& slot = a.session ? d.fingerprint : a.m->fingerprint;
        // Several fingerprints may be given; the first with our hash is used.
        if (!slot) slot = std::string(a.value);
        return {};
    }

    Done setup(const Attribute& a) {
        static constexpr std::pair<std::string_view, Setup> SETUPS[] = {
            {"actpass", Setup::ActPass},
            {"active", Setup::Active},
            {"passive", Setup::Passive},
            {"holdconn", Setup::HoldConn}};
        for (const auto& [name, s] : SETUPS)
            if (a.value == name) return once(a.session ? d.setup : a.m->setup, s, a.name);
        return err(fail("bad setup"));
    }

    // --- session level

    Done group(const Attribute& a) {
        auto w = words(a.value);
        if (w.empty()) return err(fail("bad group"));
        // Groups other than BUNDLE are ignored, and only one BUNDLE group is allowed. Its mids are
        // checked against the sections only after all lines are read.
        if (w[0] != "BUNDLE") return {};
        if (!d.bundle.empty()) return err(fail("repeated BUNDLE group"));
        if (w.size() - 1 > MAX_BUNDLE) return err(fail("too many bundled mids"));
        for (std::size_t i = 1; i < w.size(); ++i) {
            if (!is_token(w[i])) return err(fail("bad mid in group"));
            d.bundle.emplace_back(w[i]);
        }
        return {};
    }

    // Any value after "ice-lite" is ignored; the line only sets the flag.
    Done ice_lite(const Attribute&) {
        d.ice_lite = true;
        return {};
    }

    // --- media level

    Done mid(const Attribute& a) {
        // A mid is a token of at most 64 bytes.
        if (!is_token(a.value) || a.value.size() > 64) return err(fail("bad mid"));
        return once(a.m->mid, std::string(a.value), a.name);
    }

    Done direction(const Attribute& a) {
        // Four attribute names reach this handler, and the name picks the value. All four share
        // the slot name "direction", so "a=sendonly" followed by "a=recvonly" fails as repeated.
        Direction dir = a.name == "sendrecv"   ? Direction::SendRecv
                        : a.name == "sendonly" ? Direction::SendOnly
                        : a.name == "recvonly" ? Direction::RecvOnly
                                               : Direction::Inactive;
        return once(a.m->direction, dir, "direction");
    }

    Done candidate(const Attribute& a) {
        if (a.m->candidates.size() >= MAX_CANDIDATES_PER_SECTION)
            return err(fail("too many candidates"));
        // The text passed on is a.line, which still has its "candidate:" prefix.
        auto c = ice::Candidate::parse(a.line);
        if (!c) return err(fail(fmt::format("bad candidate: {}", c.error())));
        a.m->candidates.push_back(std::move(*c));
        return {};
    }

    Done end_of_candidates(const Attribute& a) {
        a.m->end_of_candidates = true;
        return {};
    }

    Done rtcp_mux(const Attribute& a) {
        a.m->rtcp_mux = true;
        return {};
    }

    Done rtcp_rsize(const Attribute& a) {
        a.m->rtcp_rsize = true;
        return {};
    }

    // Example: "108 H264/90000" sets payload type 108 to name "H264" and clock rate 90000. An
    // optional third part gives the channels, at most 255. A valid payload type missing from the
    // m= line is skipped, and text that is not a payload type fails.
    Done rtpmap(const Attribute& a) {
        auto sp = a.value.find(' ');
        if (sp == std::string_view::npos) return err(fail("bad rtpmap"));
        Codec* c = codec_for(a.value.substr(0, sp));
        if (!c) {
            // codec_for returns null both for bad text and for unlisted types, so the text is
            // parsed again to tell the two apart.
            if (!parse_uint<std::uint8_t>(a.value.substr(0, sp), 127))
                return err(fail("bad rtpmap"));
            return {}; // a payload type the m= line does not list
        }
        auto parts = split(a.value.substr(sp + 1), '/');
        if (parts.size() < 2 || parts.size() > 3 || !is_token(parts[0]))
            return err(fail("bad rtpmap"));
        auto rate = parse_uint<std::uint32_t>(parts[1]);
        if (!rate || *rate == 0) return err(fail("bad rtpmap clock rate"));
        std::optional<std::uint16_t> ch;
        if (parts.size() == 3) {
            ch = parse_uint<std::uint16_t>(parts[2], 255);
            if (!ch) return err(fail("bad rtpmap channels"));
        }
        // pending.back() exists here, because codec_for returned a codec only when pending was
        // non-empty.
        auto& have = pending.back().have_rtpmap[c->payload_type];
        if (have) return err(fail("repeated rtpmap"));
        have = true;
        c->name = std::string(parts[0]);
        c->clock_rate = *rate;
        c->channels = ch;
        return {};
    }

    Done fmtp(const Attribute& a) {
        auto sp = a.value.find(' ');
        if (sp == std::string_view::npos) return err(fail("bad fmtp"));
        Codec* c = codec_for(a.value.substr(0, sp));
        // Any payload type codec_for does not find is skipped, whatever its text.
        if (!c) return {};
        auto params = a.value.substr(sp + 1);
        // The parameters, 1 to 1024 bytes, are kept as written for fmtp_param to read later.
        if (params.empty() || params.size() > 1024) return err(fail("bad fmtp"));
        auto& have = pending.back().have_fmtp[c->payload_type];
        if (have) return err(fail("repeated fmtp"));
        have = true;
        c->fmtp = std::string(params);
        return {};
    }

    // Example: "108 nack pli" stores "nack pli" on codec 108. One to four token words are rejoined
    // with single spaces, and each codec takes at most 32 entries.
    Done rtcp_fb(const Attribute& a) {
        auto sp = a.value.find(' ');
        if (sp == std::string_view::npos) return err(fail("bad rtcp-fb"));
        auto fb_words = words(a.value.substr(sp + 1));
        if (fb_words.empty() || fb_words.size() > 4) return err(fail("bad rtcp-fb"));
        std::string fb;
        for (auto w : fb_words) {
            if (!is_token(w)) return err(fail("bad rtcp-fb"));
            if (!fb.empty()) fb += ' ';
            fb += w;
        }
        auto target = a.value.substr(0, sp);
        if (target == "*") {
            auto& wf = pending.back().wildcard_feedback;
            if (wf.size() >= MAX_FEEDBACK) return err(fail("too many rtcp-fb"));
            wf.push_back(std::move(fb));
            return {};
        }
        Codec* c = codec_for(target);
        if (!c) {
            if (!parse_uint<std::uint8_t>(target, 127)) return err(fail("bad rtcp-fb"));
            return {};
        }
        if (c->feedback.size() >= MAX_FEEDBACK) return err(fail("too many rtcp-fb"));
        c->feedback.push_back(std::move(fb));
        return {};
    }

    Done extmap(const Attribute& a) {
        auto w = words(a.value);
        if (w.size() < 2) return err(fail("bad extmap"));
        // A "/direction" suffix on the id is dropped. The id must be 1 to 255 and unique within
        // the section, the URI must be a token, and a section holds at most 32 extmaps.
        auto id = parse_uint<std::uint16_t>(w[0].substr(0, w[0].find('/')), 255);
        if (!id || *id == 0 || !is_token(w[1])) return err(fail("bad extmap"));
        if (a.m->extmaps.size() >= MAX_EXTMAPS) return err(fail("too many extmaps"));
        for (const auto& e : a.m->extmaps)
            if (e.id == *id) return err(fail("repeated extmap id"));
        a.m->extmaps.push_back({*id, std::string(w[1])});
        return {};
    }

    Done msid(const Attribute& a) {
        if (a.value.empty() || a.value.size() > 512) return err(fail("bad msid"));
        // The first msid line is kept, and later ones are ignored.
        if (!a.m->msid) a.m->msid = std::string(a.value);
        return {};
    }

    // Example: "1234 cname:abc" gives SSRC 1234, attribute "cname" and value "abc". With no space
    // only the SSRC is set. With no colon the rest becomes the attribute, and the value stays
    // empty.
    Done ssrc(const Attribute& a) {
        auto sp = a.value.find(' ');
        auto ssrc = parse_uint<std::uint32_t>(a.value.substr(0, sp));
        if (!ssrc) return err(fail("bad ssrc"));
        if (a.m->ssrcs.size() >= MAX_SSRC_LINES) return err(fail("too many ssrc lines"));
        SsrcLine l;
        l.ssrc = *ssrc;
        if (sp != std::string_view::npos) {
            auto rest = a.value.substr(sp + 1);
            auto c2 = rest.find(':');
            l.attribute = std::string(rest.substr(0, c2));
            if (c2 != std::string_view::npos) l.value = std::string(rest.substr(c2 + 1));
        }
        a.m->ssrcs.push_back(std::move(l));
        return {};
    }

    Done ssrc_group(const Attribute& a) {
        auto w = words(a.value);
        if (w.empty()) return err(fail("bad ssrc-group"));
        // Only FID groups are read: exactly two SSRCs, once per section. Other semantics are
        // ignored.
        if (w[0] != "FID") return {};
        if (w.size() != 3 || !a.m->fid_group.empty()) return err(fail("bad ssrc-group FID"));
        for (std::size_t i = 1; i < 3; ++i) {
            auto s = parse_uint<std::uint32_t>(w[i]);
            if (!s) return err(fail("bad ssrc-group FID"));
            a.m->fid_group.push_back(*s);
        }
        return {};
    }

    Done sctp_port(const Attribute& a) {
        auto p = parse_uint<std::uint16_t>(a.value);
        // The port must be 1 to 65535 and may appear once.
        if (!p || *p == 0) return err(fail("bad sctp-port"));
        return once(a.m->sctp_port, *p, a.name);
    }

    Done max_message_size(const Attribute& a) {
        auto s = parse_uint<std::uint64_t>(a.value);
        // Any 64-bit value is accepted, including 0, and it may appear once.
        if (!s) return err(fail("bad max-message-size"));
        return once(a.m->max_message_size, *s, a.name);
    }

    // Where an attribute is read; at the other level it is ignored like any unknown one.
    enum class Level : std::uint8_t { Session, Media, Both };
    struct Handler {
        std::string_view name;
        Level level;
        // A pointer to the Parser member that reads the attribute; it is called on this in
        // attribute().
        Done (Parser::*handle)(const Attribute&);
    };
    // Searched in order, matching the name exactly and with case. The first entry whose level fits
    // handles the line.
    static constexpr Handler HANDLERS[] = {
        {"ice-ufrag", Level::Both, &Parser::ice_credential},
        {"ice-pwd", Level::Both, &Parser::ice_credential},
        {"ice-options", Level::Both, &Parser::ice_options},
        {"fingerprint", Level::Both, &Parser::fingerprint},
        {"setup", Level::Both, &Parser::setup},
        {"group", Level::Session, &Parser::group},
        {"ice-lite", Level::Session, &Parser::ice_lite},
        {"mid", Level::Media, &Parser::mid},
        {"sendrecv", Level::Media, &Parser::direction},
        {"sendonly", Level::Media, &Parser::direction},
        {"recvonly", Level::Media, &Parser::direction},
        {"inactive", Level::Media, &Parser::direction},
        {"candidate", Level::Media, &Parser::candidate},
        {"end-of-candidates", Level::Media, &Parser::end_of_candidates},
        {"rtcp-mux", Level::Media, &Parser::rtcp_mux},
        {"rtcp-rsize", Level::Media, &Parser::rtcp_rsize},
        {"rtpmap", Level::Media, &Parser::rtpmap},
        {"fmtp", Level::Media, &Parser::fmtp},
        {"rtcp-fb", Level::Media, &Parser::rtcp_fb},
        {"extmap", Level::Media, &Parser::extmap},
        {"msid", Level::Media, &Parser::msid},
        {"ssrc", Level::Media, &Parser::ssrc},
        {"ssrc-group", Level::Media, &Parser::ssrc_group},
        {"sctp-port", Level::Media, &Parser::sctp_port},
        {"max-message-size", Level::Media, &Parser::max_message_size},
    };

    // The line splits at its first colon. A flag such as "rtcp-mux" has no colon, so its name is
    // the whole line and its value is empty. The level depends on whether an m= line has been
    // seen.
    Done attribute(std::string_view v) {
        auto colon = v.find(':');
        Attribute a;
        a.line = v;
        a.name = v.substr(0, colon);
        a.value = colon == std::string_view::npos ? std::string_view{} : v.substr(colon + 1);
        a.session = d.media.empty();
        a.m = a.session ? nullptr : &d.media.back();
        Level here = a.session ? Level::Session : Level::Media;
        for (const auto& h : HANDLERS)
            if (h.name == a.name && (h.level == Level::Both || h.level == here))
                return (this->*h.handle)(a);
        return {}; // an attribute we do not use
    }

    // Wildcard feedback is appended after the per-type feedback, still capped at 32 entries. A
    // codec with no rtpmap keeps an empty name and a clock rate of 0.
    void finish_section(std::size_t i) {
        auto& m = d.media[i];
        auto& p = pending[i];
        for (auto& c : p.codecs)
            for (const auto& fb : p.wildcard_feedback)
                if (c.feedback.size() < MAX_FEEDBACK) c.feedback.push_back(fb);
        m.codecs = std::move(p.codecs);
    }

    // The size and UTF-8 checks come before any splitting. Then every line is checked and
    // dispatched in order. v=0 must come first, and o= and s= must each appear once before the
    // first m= line.
    Result<SessionDescription, Error> run(std::string_view text) {
        if (text.size() > MAX_SDP_BYTES) return err(Error{"sdp too large"});
        if (!quillmar_base::utf8::is_valid(text)) return err(Error{"sdp is not valid UTF-8"});
        // The text is split on '\n' only, and each line drops one trailing '\r', so both LF and
        // CRLF endings are read.
        auto lines = split(text, '\n');
        // A final line ending leaves one empty piece behind.
        while (!lines.empty() && (lines.back().empty() || lines.back() == "\r"))
            lines.pop_back();
        // The line count is checked after trailing empty pieces are dropped, so a final line
        // ending does not count.
        if (lines.size() > MAX_LINES) return err(Error{"too many sdp lines"});
        if (lines.empty()) return err(Error{"empty sdp"});
        bool seen_o = false, seen_s = false;
        for (auto raw : lines) {
            ++line_no;
            auto line = raw;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.size() > MAX_LINE_BYTES) return err(fail("line too long"));
            // The type must be one lowercase letter followed by '='.
            if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
                return err(fail("not a <type>=<value> line"));
            for (char ch : line) {
                auto u = static_cast<unsigned char>(ch);
                // Tab is the only allowed control character. Any other byte below 0x20, or DEL,
                // fails the parse, including a '\r' left inside a line.
                if ((u < 0x20 && u != '\t') || u == 0x7f) return err(fail("control character"));
            }
            char type = line[0];
            auto v = line.substr(2);
            // The first line must be exactly "v=0", after its '\r' has been removed.
            if (line_no == 1) {
                if (line != "v=0") return err(fail("first line must be v=0"));
                continue;
            }
            switch (type) {
            case 'v':
                return err(fail("repeated v="));
            case 'o': {
                if (seen_o || !d.media.empty()) return err(fail("misplaced o="));
                seen_o = true;
                auto w = words(v);
                if (w.size() != 6) return err(fail("bad o= line"));
                // o= needs six words. The session id and version come from the second and third,
                // and either becomes 0 when it does not parse.
                d.session_id = parse_uint<std::uint64_t>(w[1]).value_or(0);
                d.session_version = parse_uint<std::uint64_t>(w[2]).value_or(0);
                break;
            }
            case 's':
                if (seen_s || !d.media.empty()) return err(fail("misplaced s="));
                seen_s = true;
                break;
            case 'm':
                QM_TRY(media_line(v));
                break;
            case 'c':
                if (!d.media.empty()) d.media.back().connection = std::string(v);
                break;
            case 'a':
                QM_TRY(attribute(v));
                break;
            default:
                break; // t=, b=, i=, and the rest carry nothing we use
            }
        }
        // o= and s= are checked only here, after every line, so their absence is reported without
        // a line number.
        if (!seen_o || !seen_s) return err(Error{"missing o= or s= line"});
        // Codecs are finished for every section before the mid checks, which only compare mids.
        for (std::size_t i = 0; i < d.media.size(); ++i)
            finish_section(i);
        // Mids are unique; bundled mids name sections.
        for (std::size_t i = 0; i < d.media.size(); ++i)
            for (std::size_t j = i + 1; j < d.media.size(); ++j)
                if (d.media[i].mid && d.media[i].mid == d.media[j].mid)
                    return err(Error{fmt::format("repeated mid {}", *d.media[i].mid)});
        // Every bundled mid must name a section, although a section may stay out of the group.
        for (const auto& b : d.bundle) {
            bool found = std::any_of(d.media.begin(), d.media.end(),
                                     [&](const MediaSection& m) { return m.mid == b; });
            if (!found) return err(Error{fmt::format("BUNDLE names unknown mid {}", b)});
        }
        // Moving d out leaves the parser spent, which is why parse() builds a fresh one for each
        // call.
        return std::move(d);
    }
};

} // namespace

// Example: with "level-asymmetry-allowed=1;packetization-mode=1", the name "PACKETIZATION-MODE"
// gives "1". Leading spaces of each part are trimmed, parts without '=' are skipped, the first
// match wins, and the value is returned untrimmed.
std::optional<std::string> Codec::fmtp_param(std::string_view name) const {
    for (auto part : split(fmtp, ';')) {
        while (!part.empty() && part.front() == ' ')
            part.remove_prefix(1);
        auto eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        if (ieq(part.substr(0, eq), name)) return std::string(part.substr(eq + 1));
    }
    return std::nullopt;
}

// For a parsed section the order is the m= line's, since codecs are built from it.
std::vector<std::uint8_t> MediaSection::payload_types() const {
    std::vector<std::uint8_t> out;
    for (const auto& c : codecs)
        out.push_back(c.payload_type);
    return out;
}

// Returns the first codec with the payload type, or null. The pointer refers into codecs and lasts
// only while that vector is unchanged.
const Codec* MediaSection::codec(std::uint8_t pt) const {
    for (const auto& c : codecs)
        if (c.payload_type == pt) return &c;
    return nullptr;
}

// The URI is compared exactly, with case, and the first match is returned.
std::optional<std::uint16_t> MediaSection::extmap_id(std::string_view uri) const {
    for (const auto& e : extmaps)
        if (e.uri == uri) return e.id;
    return std::nullopt;
}

Result<SessionDescription, Error> SessionDescription::parse(std::string_view text) {
    return Parser{}.run(text);
}

// A section's own value wins, and the session value is used only when the section has none.
std::optional<std::string> SessionDescription::ufrag_of(const MediaSection& m) const {
    return m.ice_ufrag ? m.ice_ufrag : ice_ufrag;
}
std::optional<std::string> SessionDescription::pwd_of(const MediaSection& m) const {
    return m.ice_pwd ? m.ice_pwd : ice_pwd;
}
std::optional<std::string> SessionDescription::fingerprint_of(const MediaSection& m) const {
    return m.fingerprint ? m.fingerprint : fingerprint;
}
std::optional<Setup> SessionDescription::setup_of(const MediaSection& m) const {
    return m.setup ? m.setup : setup;
}

} // namespace quillmar_webrtc::sdp
