/*
 * Parses untrusted SDP text into a SessionDescription, writes one back out, and builds and reads
 * the offers and answers for one video section and one data-channel section. Parser::run validates
 * the text and each line, then sends m= lines to media_line and a= lines to attribute. Attributes
 * always apply to the last m= line seen, or to the session before the first one. The rtpmap, fmtp
 * and rtcp-fb lines gather in a Pending entry parallel to d.media, and finish_section turns each
 * entry into the section's codecs once every line is read. Transport attributes may sit at either
 * level, and the *_of accessors prefer the media-level value; build_offer and read_answer serve
 * the offering side, read_offer and build_answer the answering side.
 */
#include "webrtc/sdp.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/utf8.h"

namespace quillmar_webrtc::sdp {

using quillmar_base::err;

namespace {

// Caps on what untrusted input can make the parser grow; passing most of them fails the whole
// parse, while wildcard feedback is merged only up to kMaxFeedback.
constexpr std::size_t kMaxLineBytes = 4096;
constexpr std::size_t kMaxFormats = 64;
constexpr std::size_t kMaxFeedback = 32;
constexpr std::size_t kMaxExtmaps = 32;
constexpr std::size_t kMaxSsrcLines = 64;
constexpr std::size_t kMaxBundle = kMaxMediaSections;
constexpr std::size_t kMaxTokenBytes = 256;

// Folds only ASCII A–Z (OR 0x20 turns 'A' 0x41 into 'a' 0x61), so bytes of multibyte UTF-8 must
// match exactly.
bool ieq(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lx = (x >= 'A' && x <= 'Z') ? char(x | 0x20) : x;
               auto ly = (y >= 'A' && y <= 'Z') ? char(y | 0x20) : y;
               return lx == ly;
           });
}

// Accepts decimal digits only, with no sign, spaces or empty input; leading zeros pass, so "007"
// with max 127 gives 7, while "128" gives nothing. The 20-character cap lets from_chars catch any
// overflow past 2^64-1 before the max check runs.
template <class T> std::optional<T> to_uint(std::string_view s, T max) {
    if (s.empty() || s.size() > 20) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v > std::uint64_t(max))
        return std::nullopt;
    return T(v);
}

// Keeps empty pieces: "a::b" on ':' gives "a", "", "b", and an empty input gives one empty piece.
// The views point into `s`, so it must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (true) {
        auto p = s.find(sep, at);
        if (p == std::string_view::npos) {
            out.push_back(s.substr(at));
            return out;
        }
        out.push_back(s.substr(at, p - at));
        at = p + 1;
    }
}

// Splits on runs of spaces, dropping empty pieces.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    // Only the space character separates; a tab stays inside a word and is later refused by
    // is_token, since 0x09 is not above 0x20.
    for (auto w : split(s, ' '))
        if (!w.empty()) out.push_back(w);
    return out;
}

// A token is 1..256 bytes of visible ASCII (0x21..0x7e), so characters such as ':' and '/' pass
// while spaces, controls and non-ASCII bytes do not.
bool is_token(std::string_view s) {
    if (s.empty() || s.size() > kMaxTokenBytes) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f;
    });
}

// An empty string passes this test, so callers check the length themselves.
bool is_ice_chars(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
    });
}

// "sha-256 AB:CD:..." with a known hash name and colon-separated hex pairs.
bool valid_fingerprint(std::string_view v) {
    // Exactly one space must separate the name from the hex. Any further space lands inside a hex
    // piece and fails the two-digit test.
    auto sp = v.find(' ');
    if (sp == std::string_view::npos) return false;
    auto alg = v.substr(0, sp);
    auto hex = v.substr(sp + 1);
    // `want` is the digest length in bytes: sha-256 needs 32 pairs, which is 64 hex digits and 31
    // colons.
    std::size_t want = 0;
    if (ieq(alg, "sha-1"))
        want = 20;
    else if (ieq(alg, "sha-224"))
        want = 28;
    else if (ieq(alg, "sha-256"))
        want = 32;
    else if (ieq(alg, "sha-384"))
        want = 48;
    else if (ieq(alg, "sha-512"))
        want = 64;
    else
        return false;
    // Because split keeps empty pieces, a trailing or doubled colon yields a wrong count or an
    // empty piece, and either one is refused.
    auto parts = split(hex, ':');
    if (parts.size() != want) return false;
    return std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
        return p.size() == 2 && std::all_of(p.begin(), p.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                          (c >= 'A' && c <= 'F');
               });
    });
}

// Matches any proto containing "RTP/", such as "UDP/TLS/RTP/SAVPF". "UDP/DTLS/SCTP" does not
// match, so its formats stay plain text and get no codecs.
bool is_rtp_proto(std::string_view proto) {
    return proto.find("RTP/") != std::string_view::npos;
}

// State for one parse: `d` is built in place and `line_no` counts lines from 1 for error messages.
// `pending` holds one entry per m= line, so pending[i] belongs to d.media[i].
struct Parser {
    SessionDescription d;
    std::size_t line_no = 0;
    // Per section: the rtpmap/fmtp/rtcp-fb lines, collected before the codecs are built.
    struct Pending {
        std::vector<Codec> codecs; // one per payload type of the m= line
        std::vector<std::string> wildcard_feedback;
        // Indexed by payload type, which to_uint caps at 127, so 128 slots cover every value a
        // section can list; they turn a second rtpmap or fmtp for a type into an error.
        bool have_rtpmap[128] = {};
        bool have_fmtp[128] = {};
    };
    std::vector<Pending> pending;

    Error fail(std::string_view what) const {
        return Error{fmt::format("line {}: {}", line_no, what)};
    }

    // Searches only the latest section's codecs. It gives nullptr for a non-number, a number over
    // 127, a type the m= line does not list, or when no m= line has been seen yet. The pointer
    // stays valid because a section's codecs grow only inside media_line, before any of its
    // attributes.
    Codec* codec_for(std::string_view pt_text) {
        auto pt = to_uint<std::uint8_t>(pt_text, 127);
        if (!pt || pending.empty()) return nullptr;
        for (auto& c : pending.back().codecs)
            if (c.payload_type == *pt) return &c;
        return nullptr;
    }

    // Reads "<media> <port>[/<count>] <proto> <fmt>...". For RTP protos each format must be a
    // unique payload type from 0 to 127 and gets a Codec holding only that type; rtpmap and fmtp
    // fill it in later. A Pending is pushed with every section, which keeps pending and d.media
    // the same length.
    Result<void, Error> media_line(std::string_view v) {
        if (d.media.size() >= kMaxMediaSections) return err(fail("too many media sections"));
        auto w = words(v);
        if (w.size() < 4) return err(fail("m= line needs media, port, proto and a format"));
        MediaSection m;
        if (!is_token(w[0])) return err(fail("bad media type"));
        m.kind = std::string(w[0]);
        // Any "/count" suffix on the port is dropped, so "9/2" gives port 9.
        auto port_text = w[1].substr(0, w[1].find('/'));
        auto port = to_uint<std::uint16_t>(port_text, 65535);
        if (!port) return err(fail("bad port"));
        m.port = *port;
        if (!is_token(w[2])) return err(fail("bad proto"));
        m.proto = std::string(w[2]);
        // w.size() is at least 4 here, so the subtraction (the number of formats) cannot wrap.
        if (w.size() - 3 > kMaxFormats) return err(fail("too many formats"));
        Pending p;
        for (std::size_t i = 3; i < w.size(); ++i) {
            if (!is_token(w[i])) return err(fail("bad format"));
            if (is_rtp_proto(m.proto)) {
                auto pt = to_uint<std::uint8_t>(w[i], 127);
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

    // For attributes allowed once per level: a second occurrence fails with "repeated <name>",
    // even when it carries the same value.
    template <class T>
    Result<void, Error> once(std::optional<T>& slot, T value, std::string_view name) {
        if (slot) return err(fail(fmt::format("repeated {}", name)));
        slot = std::move(value);
        return {};
    }

    // The value starts after the first colon, so "fingerprint:sha-256 AB:CD" gives name
    // "fingerprint" and value "sha-256 AB:CD". A flag such as "rtcp-mux" has no colon and gets an
    // empty value. Before the first m= line an attribute is session-level; after it, it belongs to
    // the last section.
    Result<void, Error> attribute(std::string_view v) {
        auto colon = v.find(':');
        std::string_view name = v.substr(0, colon);
        std::string_view value =
            colon == std::string_view::npos ? std::string_view{} : v.substr(colon + 1);
        bool session = d.media.empty();
        MediaSection* m = session ? nullptr : &d.media.back();

        // Attributes allowed at both levels.
        if (name == "ice-ufrag" || name == "ice-pwd") {
            bool ufrag = name == "ice-ufrag";
            // ice-ufrag must be 4..256 characters long and ice-pwd 22..256.
            std::size_t min = ufrag ? 4 : 22;
            if (value.size() < min || value.size() > 256 || !is_ice_chars(value))
                return err(fail(fmt::format("bad {}", name)));
            // Selects one of four optionals, so the session and each section may each hold one
            // ufrag and one pwd.
            auto& slot =
                ufrag ? (session ? d.ice_ufrag : m->ice_ufrag) : (session ? d.ice_pwd : m->ice_pwd);
            return once(slot, std::string(value), name);
        }
        if (name == "ice-options") {
            auto& list = session ? d.ice_options : m->ice_options;
            for (auto w : words(value)) {
                // At most 16 options per level, counted across every ice-options line at that
                // level.
                if (!is_token(w) || list.size() >= 16) return err(fail("bad ice-options"));
                list.emplace_back(w);
            }
            return {};
        }
        if (name == "fingerprint") {
            if (!valid_fingerprint(value)) return err(fail("bad fingerprint"));
            auto& slot = session ? d.fingerprint : m->fingerprint;
            // Several fingerprints may be given; the first with our hash is used.
            if (!slot) slot = std::string(value);
            return {};
        }
        if (name == "setup") {
            // holdconn is accepted here; read_answer accepts only active or passive.
            Setup s;
            if (value == "actpass")
                s = Setup::ActPass;
            else if (value == "active")
                s = Setup::Active;
            else if (value == "passive")
                s = Setup::Passive;
            else if (value == "holdconn")
                s = Setup::HoldConn;
            else
                return err(fail("bad setup"));
            return once(session ? d.setup : m->setup, s, name);
        }
        // Session level stops here: only group and ice-lite are read. Below this point `m` is
        // non-null, because `session` is false.
        if (session) {
            if (name == "group") {
                auto w = words(value);
                if (w.empty()) return err(fail("bad group"));
                // Only the BUNDLE semantics is recorded; other groups are accepted and dropped.
                // run later checks that every bundled mid names a section.
                if (w[0] == "BUNDLE") {
                    if (!d.bundle.empty()) return err(fail("repeated BUNDLE group"));
                    // `w` is non-empty, so w.size() - 1 is the number of mids and cannot wrap.
                    if (w.size() - 1 > kMaxBundle) return err(fail("too many bundled mids"));
                    for (std::size_t i = 1; i < w.size(); ++i) {
                        if (!is_token(w[i])) return err(fail("bad mid in group"));
                        d.bundle.emplace_back(w[i]);
                    }
                }
                return {};
            }
            if (name == "ice-lite") {
                d.ice_lite = true;
                return {};
            }
            return {}; // other session attributes do not concern us
        }

        if (name == "mid") {
            if (!is_token(value) || value.size() > 64) return err(fail("bad mid"));
            return once(m->mid, std::string(value), name);
        }
        if (name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive") {
            // Only one direction per section; a second direction line fails even if it repeats the
            // first.
            Direction dir = name == "sendrecv"   ? Direction::SendRecv
                            : name == "sendonly" ? Direction::SendOnly
                            : name == "recvonly" ? Direction::RecvOnly
                                                 : Direction::Inactive;
            return once(m->direction, dir, "direction");
        }
        if (name == "candidate") {
            if (m->candidates.size() >= kMaxCandidatesPerSection)
                return err(fail("too many candidates"));
            // Receives the whole attribute text `v`, including the "candidate" name, and not just
            // the value.
            auto c = ice::Candidate::parse(v);
            if (!c) return err(fail(fmt::format("bad candidate: {}", c.error())));
            m->candidates.push_back(std::move(*c));
            return {};
        }
        if (name == "end-of-candidates") {
            m->end_of_candidates = true;
            return {};
        }
        if (name == "rtcp-mux") {
            m->rtcp_mux = true;
            return {};
        }
        if (name == "rtcp-rsize") {
            m->rtcp_rsize = true;
            return {};
        }
        // Reads "<pt> <name>/<rate>[/<channels>]": "96 H264/90000" sets name and rate with no
        // channels, and "111 opus/48000/2" also sets channels to 2. A numeric type the m= line
        // does not list is skipped, but a non-number or a type over 127 fails.
        if (name == "rtpmap") {
            auto sp = value.find(' ');
            if (sp == std::string_view::npos) return err(fail("bad rtpmap"));
            Codec* c = codec_for(value.substr(0, sp));
            if (!c) {
                if (!to_uint<std::uint8_t>(value.substr(0, sp), 127))
                    return err(fail("bad rtpmap"));
                return {}; // a payload type the m= line does not list
            }
            auto parts = split(value.substr(sp + 1), '/');
            if (parts.size() < 2 || parts.size() > 3 || !is_token(parts[0]))
                return err(fail("bad rtpmap"));
            auto rate = to_uint<std::uint32_t>(parts[1], 0xffffffffu);
            if (!rate || *rate == 0) return err(fail("bad rtpmap clock rate"));
            std::optional<std::uint16_t> ch;
            if (parts.size() == 3) {
                ch = to_uint<std::uint16_t>(parts[2], 255);
                if (!ch) return err(fail("bad rtpmap channels"));
            }
            // The repeat check runs after validation, so a malformed second rtpmap reports "bad
            // rtpmap" and not "repeated rtpmap".
            auto& have = pending.back().have_rtpmap[c->payload_type];
            if (have) return err(fail("repeated rtpmap"));
            have = true;
            c->name = std::string(parts[0]);
            c->clock_rate = *rate;
            c->channels = ch;
            return {};
        }
        // Unlike rtpmap, an fmtp whose type is not listed, or is not a number at all, is silently
        // ignored. The 1..1024 byte parameter string is stored whole, and fmtp_param splits it
        // when it is asked.
        if (name == "fmtp") {
            auto sp = value.find(' ');
            if (sp == std::string_view::npos) return err(fail("bad fmtp"));
            Codec* c = codec_for(value.substr(0, sp));
            if (!c) return {};
            auto params = value.substr(sp + 1);
            if (params.empty() || params.size() > 1024) return err(fail("bad fmtp"));
            auto& have = pending.back().have_fmtp[c->payload_type];
            if (have) return err(fail("repeated fmtp"));
            have = true;
            c->fmtp = std::string(params);
            return {};
        }
        // Reads "<pt|*> <type> [params]" with one to four words, rejoined by single spaces, so
        // "nack   pli" is stored as "nack pli". Wildcard entries wait in Pending until
        // finish_section, so their place among the section's lines does not matter.
        if (name == "rtcp-fb") {
            auto sp = value.find(' ');
            if (sp == std::string_view::npos) return err(fail("bad rtcp-fb"));
            auto fb_words = words(value.substr(sp + 1));
            if (fb_words.empty() || fb_words.size() > 4) return err(fail("bad rtcp-fb"));
            std::string fb;
            for (auto w : fb_words) {
                if (!is_token(w)) return err(fail("bad rtcp-fb"));
                if (!fb.empty()) fb += ' ';
                fb += w;
            }
            auto target = value.substr(0, sp);
            if (target == "*") {
                auto& wf = pending.back().wildcard_feedback;
                if (wf.size() >= kMaxFeedback) return err(fail("too many rtcp-fb"));
                wf.push_back(std::move(fb));
                return {};
            }
            Codec* c = codec_for(target);
            if (!c) {
                if (!to_uint<std::uint8_t>(target, 127)) return err(fail("bad rtcp-fb"));
                return {};
            }
            if (c->feedback.size() >= kMaxFeedback) return err(fail("too many rtcp-fb"));
            c->feedback.push_back(std::move(fb));
            return {};
        }
        if (name == "extmap") {
            auto w = words(value);
            if (w.size() < 2) return err(fail("bad extmap"));
            // Reads "<id>[/<direction>] <uri> [attributes]". The direction suffix and any
            // extension attributes are dropped, the id must be 1..255, and each id may appear once
            // per section.
            auto id = to_uint<std::uint16_t>(w[0].substr(0, w[0].find('/')), 255);
            if (!id || *id == 0 || !is_token(w[1])) return err(fail("bad extmap"));
            if (m->extmaps.size() >= kMaxExtmaps) return err(fail("too many extmaps"));
            for (const auto& e : m->extmaps)
                if (e.id == *id) return err(fail("repeated extmap id"));
            m->extmaps.push_back({*id, std::string(w[1])});
            return {};
        }
        if (name == "msid") {
            if (value.empty() || value.size() > 512) return err(fail("bad msid"));
            // Only the first msid is kept; later ones are checked for length, then dropped.
            if (!m->msid) m->msid = std::string(value);
            return {};
        }
        // Reads "<ssrc> [<attribute>[:<value>]]" and splits at the first colon after the space:
        // "1234 msid:s t" gives attribute "msid" and value "s t". A line with a bare ssrc keeps an
        // empty attribute.
        if (name == "ssrc") {
            auto sp = value.find(' ');
            auto ssrc = to_uint<std::uint32_t>(value.substr(0, sp), 0xffffffffu);
            if (!ssrc) return err(fail("bad ssrc"));
            if (m->ssrcs.size() >= kMaxSsrcLines) return err(fail("too many ssrc lines"));
            SsrcLine l;
            l.ssrc = *ssrc;
            if (sp != std::string_view::npos) {
                auto rest = value.substr(sp + 1);
                auto c2 = rest.find(':');
                l.attribute = std::string(rest.substr(0, c2));
                if (c2 != std::string_view::npos) l.value = std::string(rest.substr(c2 + 1));
            }
            m->ssrcs.push_back(std::move(l));
            return {};
        }
        if (name == "ssrc-group") {
            auto w = words(value);
            if (w.empty()) return err(fail("bad ssrc-group"));
            // Only FID groups are kept, exactly two SSRCs and one group per section; read_offer
            // takes the first as the media SSRC and the second as the RTX SSRC.
            if (w[0] == "FID") {
                if (w.size() != 3 || !m->fid_group.empty()) return err(fail("bad ssrc-group FID"));
                for (std::size_t i = 1; i < 3; ++i) {
                    auto s = to_uint<std::uint32_t>(w[i], 0xffffffffu);
                    if (!s) return err(fail("bad ssrc-group FID"));
                    m->fid_group.push_back(*s);
                }
            }
            return {};
        }
        if (name == "sctp-port") {
            auto p = to_uint<std::uint16_t>(value, 65535);
            // Port 0 is refused; the range is 1..65535.
            if (!p || *p == 0) return err(fail("bad sctp-port"));
            return once(m->sctp_port, *p, name);
        }
        if (name == "max-message-size") {
            // Any 64-bit value is accepted, 0 included.
            auto s = to_uint<std::uint64_t>(value, ~std::uint64_t(0));
            if (!s) return err(fail("bad max-message-size"));
            return once(m->max_message_size, *s, name);
        }
        return {}; // an attribute we do not use
    }

    // Appends the wildcard feedback after each codec's own entries, up to kMaxFeedback, and drops
    // whatever is left over. The codecs then move into the section in m= line order, leaving
    // pending[i] empty.
    void finish_section(std::size_t i) {
        auto& m = d.media[i];
        auto& p = pending[i];
        for (auto& c : p.codecs)
            for (const auto& fb : p.wildcard_feedback)
                if (c.feedback.size() < kMaxFeedback) c.feedback.push_back(fb);
        m.codecs = std::move(p.codecs);
    }

    // The size and UTF-8 checks cover the whole text before it is split. Lines may end in LF or
    // CRLF.
    Result<SessionDescription, Error> run(std::string_view text) {
        if (text.size() > kMaxSdpBytes) return err(Error{"sdp too large"});
        if (!quillmar_base::utf8::is_valid(text)) return err(Error{"sdp is not valid UTF-8"});
        auto lines = split(text, '\n');
        // A final line ending leaves one empty piece behind.
        while (!lines.empty() && (lines.back().empty() || lines.back() == "\r"))
            lines.pop_back();
        // Counted after the trailing empty pieces are removed, so a final line ending does not
        // count as a line.
        if (lines.size() > kMaxLines) return err(Error{"too many sdp lines"});
        if (lines.empty()) return err(Error{"empty sdp"});
        bool seen_o = false, seen_s = false;
        for (auto raw : lines) {
            ++line_no;
            auto line = raw;
            // Strips one CR so that CRLF and LF endings both work; a CR anywhere else in a line is
            // refused below as a control character.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.size() > kMaxLineBytes) return err(fail("line too long"));
            // A line needs a lowercase letter and '=', so a blank line in the middle fails. "x="
            // with an empty value passes.
            if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
                return err(fail("not a <type>=<value> line"));
            for (char ch : line) {
                auto u = static_cast<unsigned char>(ch);
                // Tab is the only control character allowed, and DEL is refused too. Bytes of 0x80
                // and above pass, since the UTF-8 check has already run.
                if ((u < 0x20 && u != '\t') || u == 0x7f) return err(fail("control character"));
            }
            char type = line[0];
            auto v = line.substr(2);
            // The first line must be exactly "v=0", and any later v= line is an error.
            if (line_no == 1) {
                if (line != "v=0") return err(fail("first line must be v=0"));
                continue;
            }
            switch (type) {
            case 'v':
                return err(fail("repeated v="));
            case 'o': {
                // o= and s= may each appear once, and only before the first m= line.
                if (seen_o || !d.media.empty()) return err(fail("misplaced o="));
                seen_o = true;
                auto w = words(v);
                if (w.size() != 6) return err(fail("bad o= line"));
                // A session id or version that is not a number becomes 0 and does not fail the
                // parse.
                d.session_id = to_uint<std::uint64_t>(w[1], ~std::uint64_t(0)).value_or(0);
                d.session_version = to_uint<std::uint64_t>(w[2], ~std::uint64_t(0)).value_or(0);
                break;
            }
            case 's':
                if (seen_s || !d.media.empty()) return err(fail("misplaced s="));
                seen_s = true;
                break;
            case 'm': {
                auto r = media_line(v);
                if (!r) return err(r.error());
                break;
            }
            case 'c':
                // A session-level c= line is ignored. Within a section the whole value is kept as
                // text, and the last c= line wins.
                if (!d.media.empty()) d.media.back().connection = std::string(v);
                break;
            case 'a': {
                auto r = attribute(v);
                if (!r) return err(r.error());
                break;
            }
            default:
                break; // t=, b=, i=, and the rest carry nothing we use
            }
        }
        if (!seen_o || !seen_s) return err(Error{"missing o= or s= line"});
        // Runs only once every line is read, because a "*" rtcp-fb line may come after a codec's
        // own lines.
        for (std::size_t i = 0; i < d.media.size(); ++i)
            finish_section(i);
        // Mids are unique; bundled mids name sections.
        for (std::size_t i = 0; i < d.media.size(); ++i)
            for (std::size_t j = i + 1; j < d.media.size(); ++j)
                if (d.media[i].mid && d.media[i].mid == d.media[j].mid)
                    return err(Error{fmt::format("repeated mid {}", *d.media[i].mid)});
        for (const auto& b : d.bundle) {
            // Comparing the optional with a string means a section without a mid never matches a
            // bundled one.
            bool found = std::any_of(d.media.begin(), d.media.end(),
                                     [&](const MediaSection& m) { return m.mid == b; });
            if (!found) return err(Error{fmt::format("BUNDLE names unknown mid {}", b)});
        }
        return std::move(d);
    }
};

// Writes only the attributes that are present, in the order ufrag, pwd, options, fingerprint,
// setup.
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
    // Reached only for a value outside the enumerators, since each case returns.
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
    // Reached only for a value outside the enumerators.
    return "actpass";
}

// Splits on ';', strips leading spaces, matches the name ignoring case and returns the first value
// untouched, trailing spaces included. For "profile-level-id=42e01f; packetization-mode=1",
// fmtp_param("PACKETIZATION-MODE") gives "1"; pieces without '=' are skipped.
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

// Returned in m= line order, since the codecs were built from that line. A section that is not RTP
// has none.
std::vector<std::uint8_t> MediaSection::payload_types() const {
    std::vector<std::uint8_t> out;
    for (const auto& c : codecs)
        out.push_back(c.payload_type);
    return out;
}

// The pointer refers into `codecs` and stays valid while the section is unchanged.
const Codec* MediaSection::codec(std::uint8_t pt) const {
    for (const auto& c : codecs)
        if (c.payload_type == pt) return &c;
    return nullptr;
}

// Matches the URI exactly, case included, and returns the first id that has it.
std::optional<std::uint16_t> MediaSection::extmap_id(std::string_view uri) const {
    for (const auto& e : extmaps)
        if (e.uri == uri) return e.id;
    return std::nullopt;
}

Result<SessionDescription, Error> SessionDescription::parse(std::string_view text) {
    // A fresh Parser for each call, so no line count or pending state carries over.
    return Parser{}.run(text);
}

std::optional<std::string> SessionDescription::ufrag_of(const MediaSection& m) const {
    // The media-level value takes precedence, with the session-level one as fallback; the result
    // is empty only when both are absent.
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

std::string SessionDescription::to_string() const {
    std::string s;
    s += "v=0\r\n";
    // The origin always has user "-" and a loopback address. t=0 0 and the msid-semantic line are
    // always written.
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
    s += "a=msid-semantic: WMS *\r\n";
    for (const auto& m : media) {
        s += fmt::format("m={} {} {} {}\r\n", m.kind, m.port, m.proto, fmt::join(m.formats, " "));
        // Written for every section, even when `connection` is empty, which gives "c=".
        s += fmt::format("c={}\r\n", m.connection);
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
        // A codec without a name gets no rtpmap line but still gets its rtcp-fb and fmtp lines.
        for (const auto& c : m.codecs) {
            if (!c.name.empty()) {
                // Channels are appended only when set, as in "a=rtpmap:111 opus/48000/2".
                s += fmt::format("a=rtpmap:{} {}/{}", c.payload_type, c.name, c.clock_rate);
                if (c.channels) s += fmt::format("/{}", *c.channels);
                s += "\r\n";
            }
            for (const auto& fb : c.feedback)
                s += fmt::format("a=rtcp-fb:{} {}\r\n", c.payload_type, fb);
            if (!c.fmtp.empty()) s += fmt::format("a=fmtp:{} {}\r\n", c.payload_type, c.fmtp);
        }
        // Written only when the group holds exactly two SSRCs, media first and RTX second, as the
        // parser reads it.
        if (m.fid_group.size() == 2)
            s += fmt::format("a=ssrc-group:FID {} {}\r\n", m.fid_group[0], m.fid_group[1]);
        for (const auto& l : m.ssrcs) {
            s += fmt::format("a=ssrc:{} {}", l.ssrc, l.attribute);
            if (!l.value.empty()) s += fmt::format(":{}", l.value);
            s += "\r\n";
        }
        if (m.sctp_port) s += fmt::format("a=sctp-port:{}\r\n", *m.sctp_port);
        if (m.max_message_size) s += fmt::format("a=max-message-size:{}\r\n", *m.max_message_size);
    }
    return s;
}

// Offers a video section, then a data section, with the video mid first in the BUNDLE group so the
// video section's transport leads. Both sections carry the same ICE credentials, fingerprint,
// actpass setup and candidates. The video is send-only H264 with RTX, plus an FID group and cname
// and msid ssrc lines for both SSRCs.
SessionDescription build_offer(const OfferOptions& o) {
    SessionDescription d;
    d.session_id = o.session_id;
    d.bundle = {o.video_mid, o.data_mid};

    auto transport = [&](MediaSection& m) {
        m.ice_ufrag = o.ice.ufrag;
        m.ice_pwd = o.ice.pwd;
        m.ice_options = {"trickle"};
        m.fingerprint = o.fingerprint;
        m.setup = Setup::ActPass;
        m.candidates = o.candidates;
    };

    MediaSection v;
    v.kind = "video";
    v.proto = "UDP/TLS/RTP/SAVPF";
    v.formats = {std::to_string(o.payload_type), std::to_string(o.rtx_payload_type)};
    transport(v);
    v.mid = o.video_mid;
    v.extmaps = {{o.abs_send_time_id, std::string(kUriAbsSendTime)},
                 {o.transport_cc_id, std::string(kUriTransportCc)}};
    v.direction = Direction::SendOnly;
    v.msid = o.stream_id + " " + o.track_id;
    v.rtcp_mux = true;
    v.rtcp_rsize = true;
    Codec h264;
    h264.payload_type = o.payload_type;
    h264.name = "H264";
    h264.clock_rate = 90000;
    h264.feedback = {"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"};
    h264.fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
    Codec rtx;
    rtx.payload_type = o.rtx_payload_type;
    rtx.name = "rtx";
    rtx.clock_rate = 90000;
    // The apt parameter ties the RTX type to the H264 type; read_answer checks it through
    // fmtp_param("apt").
    rtx.fmtp = fmt::format("apt={}", o.payload_type);
    v.codecs = {h264, rtx};
    v.fid_group = {o.ssrc, o.rtx_ssrc};
    for (auto ssrc : {o.ssrc, o.rtx_ssrc}) {
        v.ssrcs.push_back({ssrc, "cname", o.cname});
        v.ssrcs.push_back({ssrc, "msid", o.stream_id + " " + o.track_id});
    }

    MediaSection a;
    a.kind = "application";
    a.proto = "UDP/DTLS/SCTP";
    a.formats = {"webrtc-datachannel"};
    transport(a);
    a.mid = o.data_mid;
    a.sctp_port = o.sctp_port;
    a.max_message_size = o.max_message_size;

    d.media = {std::move(v), std::move(a)};
    return d;
}

// The answer must match the offer section by section, in count and in kind. A section with port 0
// is refused and skipped. The transport comes from the first accepted section, or from the section
// whose mid leads the answer's BUNDLE group. Credentials, fingerprint and setup are read through
// the *_of accessors, so session-level values serve as fallback.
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
        // The mid is checked only where the offer section had one.
        if (om.mid && am.mid != om.mid)
            return err(Error{fmt::format("media section {} has the wrong mid", i)});
        ++accepted;
        // Candidates are gathered from every accepted section, whichever of them ends up carrying
        // the transport.
        if (!transport) transport = &am;
        for (const auto& c : am.candidates)
            n.candidates.push_back(c);
    }
    if (!transport) return err(Error{"answer accepts no media section"});
    // More than one accepted section means they share one transport, so each of them needs a mid
    // listed in the answer's BUNDLE group.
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

    auto ufrag = answer.ufrag_of(*transport);
    auto pwd = answer.pwd_of(*transport);
    if (!ufrag || !pwd) return err(Error{"answer lacks ice-ufrag or ice-pwd"});
    n.remote_ice = {*ufrag, *pwd};
    auto fp = answer.fingerprint_of(*transport);
    if (!fp) return err(Error{"answer lacks a fingerprint"});
    n.remote_fingerprint = *fp;
    // The offer always says actpass, so the answer must choose a role; holdconn or a missing setup
    // fails.
    auto setup = answer.setup_of(*transport);
    if (!setup || (*setup != Setup::Active && *setup != Setup::Passive))
        return err(Error{"answer setup must be active or passive"});
    n.remote_setup = *setup;

    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        const auto& om = offer.media[i];
        const auto& am = answer.media[i];
        if (am.port == 0) continue;
        if (om.kind == "video") {
            // A missing direction counts as sendrecv, so an answer that leaves it out of a
            // send-only section fails.
            auto dir = am.direction.value_or(Direction::SendRecv);
            if (om.direction == Direction::SendOnly && dir != Direction::RecvOnly &&
                dir != Direction::Inactive)
                return err(Error{"answer to a send-only section must be recvonly or inactive"});
            // An inactive video section leaves video_accepted false, but it still counted as
            // accepted when the transport was chosen.
            if (dir == Direction::Inactive) continue;
            if (!am.rtcp_mux) return err(Error{"answer lacks rtcp-mux"});
            n.video_accepted = true;
            n.video_payload_types = am.payload_types();
            n.rtcp_rsize = am.rtcp_rsize;
            // Uses the last H264 codec of the offer. RTX is taken only when the answer's rtx apt
            // names that type and the offer listed the rtx type as well: with 108 H264 and 109 rtx
            // apt=108 offered, an answer of 109 apt=108 gives rtx 109.
            std::optional<std::uint8_t> h264_pt;
            for (const auto& oc : om.codecs)
                if (ieq(oc.name, "H264")) h264_pt = oc.payload_type;
            for (const auto& c : am.codecs) {
                if (h264_pt && c.payload_type == *h264_pt) n.video_feedback = c.feedback;
                if (ieq(c.name, "rtx") && h264_pt &&
                    c.fmtp_param("apt") == std::to_string(*h264_pt) && om.codec(c.payload_type))
                    n.rtx_payload_type = c.payload_type;
            }
            // Header extensions keep the ids we offered; one we did not offer is not used.
            auto ext = [&](std::string_view uri) -> std::optional<std::uint16_t> {
                auto id = am.extmap_id(uri);
                if (id && om.extmap_id(uri) == id) return id;
                return std::nullopt;
            };
            n.abs_send_time_id = ext(kUriAbsSendTime);
            n.transport_cc_id = ext(kUriTransportCc);
            // The peer's video SSRC is the one on its first ssrc line.
            if (!am.ssrcs.empty()) n.peer_video_ssrc = am.ssrcs.front().ssrc;
        } else if (om.kind == "application") {
            n.data_accepted = true;
            // Both stay empty when the answer leaves them out.
            n.remote_sctp_port = am.sctp_port;
            n.remote_max_message_size = am.max_message_size;
        }
    }
    return n;
}

// Mirrors the offer section by section, keeping kind, proto, formats and mid, and puts our
// credentials, fingerprint and setup on every section. Candidates go only on the first section,
// and the BUNDLE group is copied unchanged. Video copies every offered codec and extension id, and
// answers recvonly to a sendonly section, otherwise sendrecv. Any kind besides video and
// application is refused with port 0.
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
            m.direction =
                om.direction == Direction::SendOnly ? Direction::RecvOnly : Direction::SendRecv;
            m.rtcp_mux = true;
            m.rtcp_rsize = om.rtcp_rsize;
            m.codecs = om.codecs;
            m.extmaps = om.extmaps;
        } else if (om.kind == "application") {
            m.sctp_port = om.sctp_port;
            m.max_message_size = om.max_message_size;
        } else {
            m.port = 0;
        }
        d.media.push_back(std::move(m));
    }
    return d;
}

// ICE credentials and the fingerprint come from the first section, with session-level fallback,
// and candidates come from every section. In a video section the first H264 codec whose
// packetization-mode is exactly "1" gives the payload type. The SSRCs come from an FID group
// (media, then RTX), or else from the first ssrc line; a later video section overwrites what an
// earlier one set.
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
        if (m.kind != "video") continue;
        for (const auto& c : m.codecs)
            if (ieq(c.name, "H264") && c.fmtp_param("packetization-mode") == "1") {
                info.video_payload_type = c.payload_type;
                break;
            }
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
