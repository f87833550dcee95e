/*
 * Tests the privileged path of a session: the token bucket that limits request rate, the decide
 * step that turns an unlock or power request into a verdict, and the power and unlock actions that
 * carry a verdict out and audit it. Decider bundles one session's permissions, a replay cache
 * behind a counting check, and a device key with its signer, so each test can see whether a
 * request reached the replay stage. The action tests run coroutines on a two-thread runtime
 * against a StateFixture backend whose results the test sets, then read back the audit log.
 */
#include <gtest/gtest.h>

#include "base/sync/runtime.h"
#include "host/session/privileged.h"
#include "host/session/tests/support.h"
#include "host/session/token_bucket.h"
#include "proto/replay.h"

using namespace quillmar_host;
using namespace quillmar_host::session_test;
namespace pv = session::privileged;
using quillmar_proto::messages::common::Perm;
using quillmar_proto::messages::common::PermSet;
using state::sessions::SessionPerms;

namespace {

// Each unlock is signed over this session id; the device id is a different text, used below to
// show that a signature over the wrong id fails.
constexpr std::string_view SESSION = "4b9a1f0e-3c55-4f0a-9d7e-2b8e6c1d0a11";
constexpr std::string_view DEVICE = "dev-1";
// Fixed decision time in Unix seconds; the skew cases are offsets from it.
constexpr std::int64_t NOW = 1'750'000'000;

struct Decider {
    SessionPerms perms{PermSet{Perm::View, Perm::Power, Perm::Unlock}};
    // Only a Fresh verdict from check_and_insert, given the request stamp and the decision time,
    // lets a request through.
    quillmar_proto::replay::ReplayCache cache{30};
    int replay_calls = 0;
    // Counts every call so tests can prove which requests reached the replay stage; the session id
    // argument is ignored because one cache serves one session here.
    pv::ReplayCheck check = [this](std::string_view, std::int64_t ts, std::int64_t now) {
        ++replay_calls;
        return cache.check_and_insert(ts, now) == quillmar_proto::replay::ReplayVerdict::Fresh;
    };
    DeviceSigner signer;
    // The key that the signer's signatures verify against; a test resets it to model a session
    // with no device key.
    std::optional<quillmar_proto::crypto::DeviceKey> key = signer.key();

    // The context is rebuilt from perms, check and key on every call, so changes made to those
    // fields between calls take effect.
    pv::PrivilegedVerdict decide(const pv::PrivilegedRequest& r, std::int64_t now = NOW) {
        return pv::decide(r, pv::PrivilegedCtx{perms, SESSION, DEVICE, check, key}, now);
    }
    pv::PrivilegedRequest unlock(std::int64_t ts) {
        return pv::request::Unlock{ts, signer.unlock_sig(SESSION, ts)};
    }
};

bool is_unlock(const pv::PrivilegedVerdict& v) {
    return std::holds_alternative<pv::verdict::Unlock>(v);
}
bool is_refused(const pv::PrivilegedVerdict& v) {
    return std::holds_alternative<pv::verdict::Refused>(v);
}

} // namespace

TEST(TokenBucket, RefillsAtItsRateUpToItsCapacity) {
    const Instant t0 = Instant{} + 1000h;
    // Rate 20 per second and capacity 40, starting full: one token comes back every 50 ms, as the
    // 49 ms and 50 ms takes below show.
    session::TokenBucket b(20, 40, t0);
    int granted = 0;
    for (int i = 0; i < 41; ++i)
        granted += b.take(t0);
    EXPECT_EQ(granted, 40);
    // A clock that reads earlier neither refills nor moves the bucket's instant back.
    EXPECT_FALSE(b.take(t0 - 10s));
    // Had the earlier read moved the instant back by 10 s, this take would see over 10 s of refill
    // and pass.
    EXPECT_FALSE(b.take(t0 + 49ms));
    EXPECT_TRUE(b.take(t0 + 50ms));
    // Ten seconds idle fill it to its capacity, not beyond.
    granted = 0;
    for (int i = 0; i < 100; ++i)
        granted += b.take(t0 + 10s);
    EXPECT_EQ(granted, 40);
}

TEST(PrivilegedDecide, UnlockSkewIsCheckedBeforeTheSignature) {
    struct Case {
        std::int64_t offset;
        bool accepted;
    } cases[] = {{0, true}, {30, true}, {-30, true}, {31, false}, {-31, false}};
    for (auto c : cases) {
        Decider d;
        auto v = d.decide(d.unlock(NOW + c.offset));
        EXPECT_EQ(is_unlock(v), c.accepted) << c.offset;
        EXPECT_EQ(is_refused(v), !c.accepted) << c.offset;
        // A stale request never reaches the replay cache.
        EXPECT_EQ(d.replay_calls, c.accepted ? 1 : 0) << c.offset;
    }
    // Extreme stamps neither overflow nor pass.
    Decider d;
    // A stamp at the int64 minimum against NOW, and the maximum against a now of the minimum,
    // would overflow a plain subtraction; both must be refused.
    EXPECT_TRUE(is_refused(d.decide(d.unlock(std::numeric_limits<std::int64_t>::min()))));
    EXPECT_TRUE(is_refused(d.decide(d.unlock(std::numeric_limits<std::int64_t>::max()),
                                    std::numeric_limits<std::int64_t>::min())));
}

TEST(PrivilegedDecide, ReplayIsRefusedAndOnlyVerifiedRequestsUseTheCache) {
    Decider d;
    // A forged signature is refused without touching the cache ...
    pv::request::Unlock forged{NOW, d.signer.sign("quillmar-unlock|other-session|1750000000")};
    EXPECT_TRUE(is_refused(d.decide(forged)));
    EXPECT_EQ(d.replay_calls, 0);
    // ... so the genuine request with that stamp still passes, once.
    EXPECT_TRUE(is_unlock(d.decide(d.unlock(NOW))));
    EXPECT_TRUE(is_refused(d.decide(d.unlock(NOW))));
    // Only the two genuine requests were checked against the cache; the second found its stamp
    // already stored.
    EXPECT_EQ(d.replay_calls, 2);
}

TEST(PrivilegedDecide, RefusalsAndDenials) {
    Decider d;
    // Signed over the device id instead of the session id.
    EXPECT_TRUE(is_refused(d.decide(pv::request::Unlock{
        NOW, d.signer.sign(quillmar_proto::pairing::unlock_text(DEVICE, NOW))})));
    // Not base64url, or not 64 bytes.
    EXPECT_TRUE(is_refused(d.decide(pv::request::Unlock{NOW, "!!"})));
    EXPECT_TRUE(is_refused(d.decide(pv::request::Unlock{NOW, "AAAA"})));
    // No device key: every unlock is refused.
    Decider keyless;
    keyless.key.reset();
    EXPECT_TRUE(is_refused(keyless.decide(keyless.unlock(NOW))));

    // Each permission is needed by its own request only.
    Decider weak;
    // With only View, both privileged requests are denied, each naming its own missing permission.
    weak.perms.set(PermSet{Perm::View});
    auto v = weak.decide(weak.unlock(NOW));
    ASSERT_TRUE(std::holds_alternative<pv::verdict::Denied>(v));
    EXPECT_EQ(std::get<pv::verdict::Denied>(v).perm, Perm::Unlock);
    // The permission check comes before the replay check, so the denied unlock leaves the cache
    // untouched.
    EXPECT_EQ(weak.replay_calls, 0);
    v = weak.decide(pv::request::Power{PowerAction::Lock});
    ASSERT_TRUE(std::holds_alternative<pv::verdict::Denied>(v));
    EXPECT_EQ(std::get<pv::verdict::Denied>(v).perm, Perm::Power);

    // The full Decider holds Power, so the verdict carries the requested action through unchanged.
    v = d.decide(pv::request::Power{PowerAction::Sleep});
    ASSERT_TRUE(std::holds_alternative<pv::verdict::Power>(v));
    EXPECT_EQ(std::get<pv::verdict::Power>(v).action, PowerAction::Sleep);
    // name() gives the label used for each request kind in replies and audit entries.
    EXPECT_EQ(pv::name(pv::request::Power{}), "power");
    EXPECT_EQ(pv::name(pv::request::Unlock{}), "unlock");
}

TEST(PrivilegedActions, PowerAndUnlockAreAuditedWithTheirOutcome) {
    StateFixture f;
    ASSERT_TRUE(f.state);
    // Two worker threads; block_on runs each action coroutine to completion, and its result is
    // dereferenced here to the action's bool.
    quillmar_base::sync::Runtime rt(2);
    auto run_power = [&](PowerAction a) {
        return *rt.block_on(pv::power(f.state, std::string(SESSION), std::string(DEVICE), a));
    };
    EXPECT_TRUE(run_power(PowerAction::DisplaySleep));
    f.backend->power_fails = true;
    // The backend failure becomes false, and the call is still audited with ok false.
    EXPECT_FALSE(run_power(PowerAction::Wake));

    struct Case {
        error::HostResult<UnlockOutcome> outcome;
        std::optional<std::string> code;
        std::string audited;
    };
    // Each backend outcome maps to a reply code and an audited outcome: success gives no code, and
    // a backend error replies denied but is audited as error.
    const Case cases[] = {
        {UnlockOutcome::Typed, std::nullopt, "typed"},
        {UnlockOutcome::NotLocked, "not_locked", "not_locked"},
        {UnlockOutcome::NoPassword, "no_password", "no_password"},
        {quillmar_base::err(HostError::keychain("read failed")), "denied", "error"},
    };
    // One injector is shared across all four unlock calls.
    auto injector = std::make_shared<RecordingInjector>();
    for (const auto& c : cases) {
        f.backend->unlock_result = c.outcome;
        auto code =
            rt.block_on(pv::unlock(f.state, std::string(SESSION), std::string(DEVICE), injector));
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, c.code) << c.audited;
    }

    auto power = f.audit("power");
    ASSERT_EQ(power.size(), 2u);
    EXPECT_EQ(power[0]["session"], SESSION);
    EXPECT_EQ(power[0]["device_id"], DEVICE);
    EXPECT_EQ(power[0]["action"], "displaySleep");
    EXPECT_EQ(power[0]["ok"], true);
    EXPECT_EQ(power[1]["action"], "wake");
    EXPECT_EQ(power[1]["ok"], false);
    auto unlock = f.audit("unlock");
    ASSERT_EQ(unlock.size(), 4u);
    // Audit entries keep call order, one per case.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(unlock[i]["outcome"], cases[i].audited);
}

TEST(PrivilegedActions, AJobThatBeginsAfterTheStreamsEndDoesNotActAndIsRecordedAsNotDone) {
    StateFixture f;
    ASSERT_TRUE(f.state);
    quillmar_base::sync::Runtime rt(2);
    // Once closed, the gate's enter() refuses new jobs, which is what a job starting after the
    // streams end finds.
    auto gate = std::make_shared<pv::ActionGate>();
    EXPECT_TRUE(*rt.block_on(gate->close(std::chrono::seconds(0))));
    EXPECT_FALSE(gate->enter());

    f.backend->unlock_result = UnlockOutcome::Typed;
    EXPECT_FALSE(*rt.block_on(
        pv::power(f.state, std::string(SESSION), std::string(DEVICE), PowerAction::Lock, gate)));
    auto code = rt.block_on(pv::unlock(f.state, std::string(SESSION), std::string(DEVICE),
                                       std::make_shared<RecordingInjector>(), gate));
    // A job refused by the gate replies denied, just as a backend error does.
    EXPECT_EQ(*code, std::optional<std::string>("denied"));

    // Neither action reached the backend, yet each wrote one audit entry that marks it as not
    // done.
    EXPECT_TRUE(f.backend->powered.empty());
    EXPECT_EQ(f.backend->unlocks, 0);
    const auto power = f.audit("power");
    ASSERT_EQ(power.size(), 1u);
    EXPECT_EQ(power[0]["action"], "lock");
    EXPECT_EQ(power[0]["ok"], false);
    const auto unlock = f.audit("unlock");
    ASSERT_EQ(unlock.size(), 1u);
    EXPECT_EQ(unlock[0]["outcome"], "error");
}
