// Refusing an "auth": a device id that is not stored, against a stored device with a bad
// signature. Both take one signature check (the unknown id against the dummy key), so that the
// time taken does not tell whether an id exists: the two times should match within the noise.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "host/backend/mac.h"
#include "host/identity.h"
#include "host/server/conn.h"
#include "host/state.h"
#include "host/util.h"
#include "platform/testing/temp_dir.h"
#include "proto/b64.h"
#include "proto/pairing.h"

namespace {

namespace state = quillmar_host::state;
namespace crypto = quillmar_proto::crypto;

constexpr std::int64_t NOW = 1'800'000'000;

struct Fixture {
    quillmar_platform::testing::TempDir home;
    std::shared_ptr<state::AppState> st;
    std::string known_id = quillmar_host::util::new_uuid();
    std::string unknown_id = quillmar_host::util::new_uuid();
    std::string nonce = std::string(43, 'n');
    std::string sig; // by a key that is not the device's

    Fixture() {
        state::HostConfig config;
        config.name = "Bench Mac";
        state::Seams seams;
        seams.unix_now = [] { return NOW; };
        seams.local_addrs = [] { return std::vector<quillmar_base::IpAddr>{}; };
        seams.secret_store = [](const state::Paths& p) -> std::unique_ptr<state::SecretStore> {
            return std::make_unique<quillmar_host::identity::FileStore>(p);
        };
        st = *state::AppState::create(config, state::Paths::under_home(home.path()),
                                      std::make_shared<quillmar_host::backend::mac::MacBackend>(),
                                      std::move(seams));
        auto device_key = crypto::Identity::generate();
        state::Device d;
        d.id = known_id;
        d.name = "Phone";
        d.os = "ios";
        d.public_key = device_key->public_key_b64();
        d.perms = {state::Perm::View};
        d.paired_at = NOW;
        (void)st->devices.lock()->add(std::move(d));
        auto stranger = crypto::Identity::generate();
        sig = quillmar_proto::b64::encode(stranger->sign(quillmar_proto::pairing::auth_text(
            nonce, st->identity.fingerprint, st->identity.cert_fingerprint, NOW)));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void refuse(benchmark::State& s, const std::string& id) {
    auto& f = fixture();
    for (auto _ : s)
        benchmark::DoNotOptimize(
            quillmar_host::server::conn::verify(*f.st, f.nonce, id, NOW, f.sig));
}

void BM_AuthUnknownDevice(benchmark::State& s) {
    refuse(s, fixture().unknown_id);
}
void BM_AuthKnownDeviceBadSignature(benchmark::State& s) {
    refuse(s, fixture().known_id);
}

BENCHMARK(BM_AuthUnknownDevice)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_AuthKnownDeviceBadSignature)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace
