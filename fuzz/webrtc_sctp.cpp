// SCTP packets from a peer, as DTLS hands them over, into an association that is up: the input
// becomes the chunks of a packet with the association's ports, verification tag and a valid
// checksum, so usrsctp's chunk handling is reached rather than its header checks. What the
// association answers is handed to its partner and back, and every event is drained.
#include <usrsctp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "webrtc/sctp.h"

using namespace quillmar_webrtc;

namespace {

struct Pair {
    std::unique_ptr<sctp::Association> a, b;
    std::uint8_t header_to_a[8] = {}; // ports and verification tag of packets bound for a
    bool up = false;

    static std::unique_ptr<Pair> make() {
        auto p = std::make_unique<Pair>();
        auto now = std::chrono::steady_clock::now();
        sctp::Config c;
        c.max_receive_message = 65536;
        auto a = sctp::Association::create(c, now);
        auto b = sctp::Association::create(c, now);
        if (!a || !b) return nullptr;
        p->a = std::move(*a);
        p->b = std::move(*b);
        for (int i = 0; i < 50 && !(p->a->established() && p->b->established()); ++i)
            p->exchange();
        p->up = p->a->established() && p->b->established();
        return p;
    }

    // Hands each side's packets to the other; drains events.
    void exchange() {
        auto now = std::chrono::steady_clock::now();
        for (int round = 0; round < 4; ++round) {
            while (auto pkt = b->poll_packet()) {
                if (pkt->size() >= 12) std::memcpy(header_to_a, pkt->data(), 8);
                a->handle_packet(*pkt, now);
            }
            while (auto pkt = a->poll_packet())
                b->handle_packet(*pkt, now);
            while (a->poll_event()) {
            }
            while (b->poll_event()) {
            }
        }
    }
};

std::unique_ptr<Pair> pair;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!pair || !pair->up || !pair->a->established() || !pair->b->established()) {
        pair.reset();
        pair = Pair::make();
        if (!pair) return 0;
    }
    if (size > 2048) return 0;
    std::vector<std::uint8_t> packet(12 + size);
    std::memcpy(packet.data(), pair->header_to_a, 8);
    std::memcpy(packet.data() + 12, data, size);
    std::uint32_t crc = usrsctp_crc32c(packet.data(), packet.size());
    std::memcpy(packet.data() + 8, &crc, 4);
    pair->a->handle_packet(packet, std::chrono::steady_clock::now());
    pair->exchange();
    return 0;
}
