// SDP text and candidate lines from a peer: the reader, the answer checks against our offer,
// the writer on what was read, and the candidate parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webrtc/ice.h"
#include "webrtc/sdp.h"

using namespace quillmar_webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto c = ice::Candidate::parse(text)) (void)c->to_sdp();
    static const sdp::SessionDescription offer = [] {
        sdp::OfferOptions o;
        o.ice = {"abcd", "abcdefghijklmnopqrstuvwx"};
        o.fingerprint = "sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:"
                        "66:77:88:99:AA:BB:CC:DD:EE:FF";
        return sdp::build_offer(o);
    }();
    auto d = sdp::SessionDescription::parse(text);
    if (!d) return 0;
    (void)d->to_string();
    (void)sdp::read_answer(offer, *d);
    (void)sdp::read_offer(*d);
    return 0;
}
