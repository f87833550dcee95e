/*
 * Tests the SDP layer from both sides: an offer built from fixed options is checked line by line,
 * serialized and parsed back, and read as the answering side would with read_offer. Answers are
 * the text of chromium_answer, or that text with one substring swapped by replace, parsed with
 * SessionDescription::parse and then checked against the offer by read_answer. Each edited case
 * therefore differs from an accepted answer by exactly one change. A hostile answer passes its
 * test only if parse fails with a non-empty message or read_answer refuses what parse let through.
 */
#include <gtest/gtest.h>

#include <string>

#include "webrtc/sdp.h"

using namespace quillmar_webrtc;

namespace {

// Both the offer and every answer carry this fingerprint, so read_answer's remote_fingerprint
// compares equal to it. It also forms part of the search strings in HostileAnswers, where
// FP.substr(0, 8) is the leading "sha-256 " that the unknown-hash case swaps for "md5 ".
const std::string FP =
    "sha-256 "
    "6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:"
    "58:D0:A1:2C:19:08";

// Fixed ids, credentials and SSRCs keep the offer text the same on every run. The SSRC values
// reappear in the a=ssrc lines OfferHasWhatPeersNeed looks for and in read_offer's checks in
// OfferRoundTrip.
sdp::OfferOptions offer_options() {
    sdp::OfferOptions o;
    o.session_id = 4611731400430051336ull;
    o.ice = {"abcd1234", "0123456789abcdefghijklmn"};
    o.fingerprint = FP;
    o.candidates.push_back(
        *ice::Candidate::parse("candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host"));
    o.video->ssrc = 11111111;
    o.video->rtx_ssrc = 22222222;
    o.video->cname = "quillmarcname";
    return o;
}

// An answer in the shape Chromium writes it.
std::string chromium_answer() {
    // Many tests find substrings of this exact text and replace them, so rewording a line here
    // makes replace report "no ..." in those tests. Both sections share one ufrag, pwd and
    // fingerprint and answer setup:active.
    return "v=0\r\n"
           "o=- 8011171422113227347 2 IN IP4 127.0.0.1\r\n"
           "s=-\r\n"
           "t=0 0\r\n"
           "a=group:BUNDLE 0 1\r\n"
           "a=extmap-allow-mixed\r\n"
           "a=msid-semantic: WMS\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 108 109\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=rtcp:9 IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:EsAw\r\n"
           "a=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\n"
           "a=ice-options:trickle\r\n"
           "a=fingerprint:" +
           FP +
           "\r\n"
           "a=setup:active\r\n"
           "a=mid:0\r\n"
           "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
           "a=extmap:3 "
           "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
           "a=extmap:4 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
           "a=recvonly\r\n"
           "a=rtcp-mux\r\n"
           "a=rtcp-rsize\r\n"
           "a=rtpmap:108 H264/90000\r\n"
           "a=rtcp-fb:108 goog-remb\r\n"
           "a=rtcp-fb:108 transport-cc\r\n"
           "a=rtcp-fb:108 ccm fir\r\n"
           "a=rtcp-fb:108 nack\r\n"
           "a=rtcp-fb:108 nack pli\r\n"
           "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
           "a=rtpmap:109 rtx/90000\r\n"
           "a=fmtp:109 apt=108\r\n"
           "a=candidate:842163049 1 udp 2122260223 0a3b5c7d-1111-2222-3333-444455556666.local "
           "54321 typ host generation 0 network-id 1\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:EsAw\r\n"
           "a=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\n"
           "a=ice-options:trickle\r\n"
           "a=fingerprint:" +
           FP +
           "\r\n"
           "a=setup:active\r\n"
           "a=mid:1\r\n"
           "a=sctp-port:5000\r\n"
           "a=max-message-size:262144\r\n";
}

// Only the first occurrence is replaced, which is why several search strings carry neighbouring
// lines to pick the video section's copy. A missing string records a failure but returns the text
// unchanged, so the test goes on running.
std::string replace(std::string s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << from;
        return s;
    }
    return s.replace(at, from.size(), to);
}

} // namespace

// Only presence is checked, not order, and each expected line includes its CRLF so a line with
// extra trailing text does not match.
TEST(Sdp, OfferHasWhatPeersNeed) {
    auto text = sdp::build_offer(offer_options()).to_string();
    const char* lines[] = {
        "a=group:BUNDLE 0 1\r\n",
        "m=video 9 UDP/TLS/RTP/SAVPF 108 109\r\n",
        "a=mid:0\r\n",
        "a=sendonly\r\n",
        "a=msid:quillmar screen\r\n",
        "a=rtcp-mux\r\n",
        "a=rtpmap:108 H264/90000\r\n",
        "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n",
        "a=rtcp-fb:108 nack\r\n",
        "a=rtcp-fb:108 nack pli\r\n",
        "a=rtcp-fb:108 ccm fir\r\n",
        "a=rtcp-fb:108 goog-remb\r\n",
        "a=rtcp-fb:108 transport-cc\r\n",
        "a=rtpmap:109 rtx/90000\r\n",
        "a=fmtp:109 apt=108\r\n",
        "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n",
        "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n",
        "a=extmap:4 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n",
        "a=ssrc-group:FID 11111111 22222222\r\n",
        "a=ssrc:11111111 cname:quillmarcname\r\n",
        "a=ssrc:22222222 cname:quillmarcname\r\n",
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
        "a=sctp-port:5000\r\n",
        "a=max-message-size:262144\r\n",
        "a=ice-ufrag:abcd1234\r\n",
        "a=ice-pwd:0123456789abcdefghijklmn\r\n",
        "a=ice-options:trickle\r\n",
        "a=setup:actpass\r\n",
        "a=candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host\r\n",
    };
    for (const char* l : lines)
        EXPECT_NE(text.find(l), std::string::npos) << l << "\n" << text;
    EXPECT_NE(text.find("a=fingerprint:" + FP + "\r\n"), std::string::npos);
    // rfind with position 0 can only match at the start, so this asserts the text begins with
    // "v=0\r\n".
    EXPECT_EQ(text.rfind("v=0\r\n", 0), 0u);
}

TEST(Sdp, OfferRoundTrip) {
    auto offer = sdp::build_offer(offer_options());
    auto text = offer.to_string();
    auto parsed = sdp::SessionDescription::parse(text);
    ASSERT_TRUE(parsed) << parsed.error().text;
    // Byte-for-byte equality means the serializer and the parser agree on every line the offer
    // has, ordering and line endings included.
    EXPECT_EQ(parsed->to_string(), text);
    ASSERT_EQ(parsed->media.size(), 2u);
    const auto& v = parsed->media[0];
    EXPECT_EQ(v.payload_types(), (std::vector<std::uint8_t>{108, 109}));
    EXPECT_EQ(v.codec(108)->fmtp_param("profile-level-id"), "42e01f");
    EXPECT_EQ(v.codec(109)->fmtp_param("apt"), "108");
    EXPECT_EQ(v.direction, sdp::Direction::SendOnly);
    EXPECT_EQ(parsed->media[1].sctp_port, 5000);
    // The answering side reads it back.
    auto info = sdp::read_offer(*parsed);
    ASSERT_TRUE(info) << info.error().text;
    EXPECT_EQ(info->video_payload_type, 108);
    EXPECT_EQ(info->video_ssrc, 11111111u);
    EXPECT_EQ(info->rtx_ssrc, 22222222u);
    EXPECT_EQ(info->remote_ice.ufrag, "abcd1234");
    EXPECT_EQ(info->candidates.size(), 2u); // one in each section
}

TEST(Sdp, ReadsChromiumAnswer) {
    auto offer = sdp::build_offer(offer_options());
    auto answer = sdp::SessionDescription::parse(chromium_answer());
    ASSERT_TRUE(answer) << answer.error().text;
    // read_answer takes the offer as well, so the answer's mids, payload types and extension ids
    // can be matched against what was offered.
    auto n = sdp::read_answer(offer, *answer);
    ASSERT_TRUE(n) << n.error().text;
    EXPECT_EQ(n->remote_ice.ufrag, "EsAw");
    EXPECT_EQ(n->remote_ice.pwd, "P2uYro0UCOQ4zxjKXaWCBui1");
    EXPECT_EQ(n->remote_fingerprint, FP);
    EXPECT_EQ(n->remote_setup, sdp::Setup::Active);
    EXPECT_TRUE(n->video_accepted);
    EXPECT_EQ(n->video_payload_types, (std::vector<std::uint8_t>{108, 109}));
    EXPECT_EQ(n->rtx_payload_type, 109);
    // The extension ids come from the answer's a=extmap lines, which here use the same ids 2, 3
    // and 4 that the offer uses.
    EXPECT_EQ(n->abs_send_time_id, 2);
    EXPECT_EQ(n->transport_cc_id, 3);
    EXPECT_EQ(n->playout_delay_id, 4);
    EXPECT_TRUE(n->rtcp_rsize);
    // Five a=rtcp-fb lines for payload type 108 in the answer give five feedback entries.
    EXPECT_EQ(n->video_feedback.size(), 5u);
    EXPECT_TRUE(n->data_accepted);
    EXPECT_EQ(n->remote_sctp_port, 5000);
    EXPECT_EQ(n->remote_max_message_size, 262144u);
    ASSERT_EQ(n->candidates.size(), 1u);
    // The answer's single candidate has a host name ending in ".local", which is what is_mdns is
    // expected to recognize.
    EXPECT_TRUE(n->candidates[0].is_mdns());

    // Our own answerer's answer reads the same way, and survives a round trip.
    sdp::AnswerOptions ao;
    ao.ice = {"wxyz", "ABCDEFGHIJKLMNOPQRSTUVWX"};
    ao.fingerprint = FP;
    // An answer built by build_answer must read back through the same read_answer path, with our
    // answerer taking the active role as the reference answer does.
    auto own = sdp::build_answer(offer, ao);
    auto own_parsed = sdp::SessionDescription::parse(own.to_string());
    ASSERT_TRUE(own_parsed) << own_parsed.error().text;
    auto n2 = sdp::read_answer(offer, *own_parsed);
    ASSERT_TRUE(n2) << n2.error().text;
    EXPECT_EQ(n2->video_payload_types, (std::vector<std::uint8_t>{108, 109}));
    EXPECT_EQ(n2->remote_setup, sdp::Setup::Active);
}

TEST(Sdp, PeerKeepsOtherPayloadTypes) {
    auto offer = sdp::build_offer(offer_options());
    auto text = chromium_answer();
    // The answer keeps only payload type 96, which the offer never listed, and read_answer still
    // succeeds and reports it. rtx_payload_type stays empty because 109 is no longer in the m=
    // line, even though its rtpmap and fmtp lines remain in the text.
    text = replace(text, "m=video 9 UDP/TLS/RTP/SAVPF 108 109", "m=video 9 UDP/TLS/RTP/SAVPF 96");
    auto answer = sdp::SessionDescription::parse(text);
    ASSERT_TRUE(answer) << answer.error().text;
    auto n = sdp::read_answer(offer, *answer);
    ASSERT_TRUE(n) << n.error().text;
    EXPECT_EQ(n->video_payload_types, (std::vector<std::uint8_t>{96}));
    EXPECT_FALSE(n->rtx_payload_type);

    // A refused video section (port 0) leaves video out.
    auto refused =
        sdp::SessionDescription::parse(replace(chromium_answer(), "m=video 9 ", "m=video 0 "));
    ASSERT_TRUE(refused);
    auto n2 = sdp::read_answer(offer, *refused);
    ASSERT_TRUE(n2) << n2.error().text;
    EXPECT_FALSE(n2->video_accepted);
    EXPECT_TRUE(n2->data_accepted);
}

TEST(Sdp, HostileAnswers) {
    auto offer = sdp::build_offer(offer_options());
    const std::string good = chromium_answer();
    // Each case is the good answer with one edit, so whatever rejects it is due to that edit
    // alone.
    auto mk = [&](const std::string& from, const std::string& to) {
        return replace(good, from, to);
    };
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"garbage", "hello world"},
        {"no version", good.substr(5)},
        {"version 1", mk("v=0", "v=1")},
        {"missing o=", mk("o=- 8011171422113227347 2 IN IP4 127.0.0.1\r\n", "")},
        {"upper-case type", mk("s=-", "S=-")},
        {"line without =", mk("t=0 0", "t 0 0")},
        {"NUL byte", mk("s=-", std::string("s=\0-", 4))},
        {"invalid UTF-8", mk("s=-", "s=\xc3\x28")},
        {"line too long", mk("s=-", "s=" + std::string(5000, 'x'))},
        {"too large", good + "a=x:" + std::string(300000, 'x') + "\r\n"},
        {"m= without formats",
         mk("m=video 9 UDP/TLS/RTP/SAVPF 108 109", "m=video 9 UDP/TLS/RTP/SAVPF")},
        {"m= port not a number", mk("m=video 9 ", "m=video nine ")},
        {"m= port too big", mk("m=video 9 ", "m=video 70000 ")},
        {"payload type 300", mk("SAVPF 108 109", "SAVPF 108 300")},
        {"payload type repeated", mk("SAVPF 108 109", "SAVPF 108 108")},
        {"rtpmap without clock", mk("a=rtpmap:108 H264/90000", "a=rtpmap:108 H264")},
        {"rtpmap clock 0", mk("a=rtpmap:108 H264/90000", "a=rtpmap:108 H264/0")},
        {"rtpmap repeated", mk("a=rtpmap:109 rtx/90000", "a=rtpmap:108 rtx/90000")},
        {"fingerprint short", mk("a=fingerprint:" + FP + "\r\na=setup:active\r\na=mid:0",
                                 "a=fingerprint:sha-256 AB:CD\r\na=setup:active\r\na=mid:0")},
        {"fingerprint unknown hash", mk(FP.substr(0, 8), "md5 ")},
        {"setup actpass in answer", mk("a=setup:active\r\na=mid:0", "a=setup:actpass\r\na=mid:0")},
        {"setup nonsense", mk("a=setup:active\r\na=mid:0", "a=setup:maybe\r\na=mid:0")},
        {"ufrag too short", mk("a=ice-ufrag:EsAw\r\na=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\na=ice-"
                               "options:trickle\r\na=fingerprint:" +
                                   FP + "\r\na=setup:active\r\na=mid:0",
                               "a=ice-ufrag:Es\r\na=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\na=ice-"
                               "options:trickle\r\na=fingerprint:" +
                                   FP + "\r\na=setup:active\r\na=mid:0")},
        {"pwd too short",
         mk("a=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\na=ice-options:trickle\r\na=fingerprint:" + FP +
                "\r\na=setup:active\r\na=mid:0",
            "a=ice-pwd:short\r\na=ice-options:trickle\r\na=fingerprint:" + FP +
                "\r\na=setup:active\r\na=mid:0")},
        {"ufrag with bad characters",
         mk("a=ice-ufrag:EsAw\r\na=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\na=ice-options:trickle\r\na="
            "fingerprint:" +
                FP + "\r\na=setup:active\r\na=mid:0",
            "a=ice-ufrag:Es;w\r\na=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\na=ice-options:trickle\r\na="
            "fingerprint:" +
                FP + "\r\na=setup:active\r\na=mid:0")},
        {"mid repeated", mk("a=mid:1", "a=mid:0")},
        {"mid twice in a section", mk("a=mid:1", "a=mid:1\r\na=mid:1")},
        {"bundle of unknown mid", mk("a=group:BUNDLE 0 1", "a=group:BUNDLE 0 7")},
        {"wrong mid", mk("a=mid:0", "a=mid:x")},
        {"fewer sections", good.substr(0, good.find("m=application"))},
        {"sections swapped kinds",
         mk("m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=audio 9 UDP/TLS/RTP/SAVPF 111")},
        {"not bundled", mk("a=group:BUNDLE 0 1\r\n", "")},
        {"no credentials", mk("a=ice-ufrag:EsAw\r\n", "")},
        {"sendonly answer to sendonly", mk("a=recvonly", "a=sendonly")},
        {"no direction (sendrecv)", mk("a=recvonly\r\n", "")},
        {"no rtcp-mux", mk("a=rtcp-mux\r\n", "")},
        {"bad candidate", mk("a=candidate:842163049 1 udp", "a=candidate:842163049 1 udp x")},
        {"extmap id 0", mk("a=extmap:2 ", "a=extmap:0 ")},
        {"extmap id repeated", mk("a=extmap:3 ", "a=extmap:2 ")},
        {"sctp-port 0", mk("a=sctp-port:5000", "a=sctp-port:0")},
        {"max-message-size text", mk("a=max-message-size:262144", "a=max-message-size:lots")},
        {"max-message-size overflow",
         mk("a=max-message-size:262144", "a=max-message-size:99999999999999999999999")},
        {"ssrc not a number", mk("a=rtcp-rsize", "a=rtcp-rsize\r\na=ssrc:x cname:y")},
        {"fid with one ssrc", mk("a=rtcp-rsize", "a=rtcp-rsize\r\na=ssrc-group:FID 1")},
        {"rtcp-fb empty", mk("a=rtcp-fb:108 goog-remb", "a=rtcp-fb:108 ")},
    };
    // A case may fail at either stage. A parse failure must carry a message, and anything that
    // parses must then be refused by read_answer. A case that passes both stages is reported as
    // accepted.
    for (const auto& c : cases) {
        auto parsed = sdp::SessionDescription::parse(c.text);
        if (!parsed) {
            EXPECT_FALSE(parsed.error().text.empty()) << c.name;
            continue;
        }
        auto n = sdp::read_answer(offer, *parsed);
        EXPECT_FALSE(n) << c.name << " was accepted";
    }

    // Too many sections, lines and candidates stay bounded.
    std::string many = good;
    // Twenty extra refused sections appended after a valid answer make the whole parse fail,
    // rather than the parser keeping the sections before the excess.
    for (int i = 0; i < 20; ++i)
        many += "m=audio 0 UDP/TLS/RTP/SAVPF 0\r\n";
    EXPECT_FALSE(sdp::SessionDescription::parse(many));
    std::string cands = good;
    // Seventy extra candidates on top of the answer's own one also make the parse fail outright.
    for (int i = 0; i < 70; ++i)
        cands += fmt::format("a=candidate:{} 1 udp 1 10.0.0.{} 9 typ host\r\n", i, i);
    EXPECT_FALSE(sdp::SessionDescription::parse(cands));
}

// The offer carries playout-delay under id 4. Only an answer that repeats id 4 yields that id,
// while leaving the line out or moving it to id 9 yields none. transport_cc_id stays 3 in every
// case, which shows that playout-delay is checked on its own without affecting the other
// extensions.
TEST(Sdp, PlayoutDelayIsUsedOnlyWhenAnsweredWithTheOfferedId) {
    const std::string line =
        "a=extmap:4 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n";
    struct Case {
        const char* name;
        std::string answer;
        std::optional<std::uint16_t> id;
    };
    const std::vector<Case> cases = {
        {"accepted", chromium_answer(), 4},
        {"left out, as aiortc answers", replace(chromium_answer(), line, ""), std::nullopt},
        {"under another id",
         replace(chromium_answer(), line,
                 "a=extmap:9 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"),
         std::nullopt},
    };
    // One offer serves every case, since only the answer text changes between them.
    const auto offer = sdp::build_offer(offer_options());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = sdp::SessionDescription::parse(c.answer);
        ASSERT_TRUE(answer) << answer.error().text;
        auto n = sdp::read_answer(offer, *answer);
        ASSERT_TRUE(n) << n.error().text;
        EXPECT_EQ(n->playout_delay_id, c.id);
        EXPECT_EQ(n->transport_cc_id, 3);
    }
}

TEST(Sdp, ToleratesWhatRealPeersWrite) {
    auto offer = sdp::build_offer(offer_options());
    // "\n" line endings, unknown attributes, several fingerprints, a=end-of-candidates, and the
    // session-level credentials some peers use.
    std::string text = chromium_answer();
    // Dropping every '\r' leaves bare "\n" line endings, which is why the following replace
    // searches for "a=mid:0\n".
    std::string lf;
    for (char c : text)
        if (c != '\r') lf += c;
    // The unknown attribute and a=end-of-candidates are inserted into the video section right
    // after its mid, so the end-of-candidates flag is expected on media[0].
    lf = replace(lf, "a=mid:0\n", "a=mid:0\na=x-unknown:1 2 3\na=end-of-candidates\n");
    auto parsed = sdp::SessionDescription::parse(lf);
    ASSERT_TRUE(parsed) << parsed.error().text;
    ASSERT_TRUE(sdp::read_answer(offer, *parsed));
    EXPECT_TRUE(parsed->media[0].end_of_candidates);
}
