// Received STUN bytes: the parser, integrity and fingerprint checks, and the ICE agent that
// answers checks, learns peer-reflexive candidates and matches responses.
#include <cstddef>
#include <cstdint>
#include <span>

#include "webrtc/ice.h"
#include "webrtc/stun.h"

using namespace quillmar_webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    auto m = stun::parse(bytes);
    if (!m) return 0;
    (void)stun::verify_integrity(*m, bytes, "fuzzfuzzfuzzfuzzfuzzfu");
    // An agent whose credentials the input may match: ufrag "fuzz", password as above.
    static const ice::Instant t0{};
    auto agent = *ice::Agent::create(true, t0);
    agent.set_local_credentials({"fuzz", "fuzzfuzzfuzzfuzzfuzzfu"});
    agent.set_remote_credentials({"peer", "peerpeerpeerpeerpeerpe"}, t0);
    quillmar_base::SocketAddr local{*quillmar_base::IpAddr::parse("127.0.0.1"), 5000};
    quillmar_base::SocketAddr remote{*quillmar_base::IpAddr::parse("127.0.0.1"), 6000};
    (void)agent.add_local_host(local);
    if (agent.accepts(*m, bytes)) agent.handle_stun(*m, bytes, remote, local, t0);
    agent.handle_timeout(t0);
    while (agent.poll_transmit()) {
    }
    (void)stun::encode(*m, "key");
    return 0;
}
