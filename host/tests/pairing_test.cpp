#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "host/pairing.h"
#include "proto/b64.h"
#include "proto/crypto.h"

using namespace quillmar_host::pairing;
using namespace std::chrono_literals;
using quillmar_base::IpAddr;
namespace crypto = quillmar_proto::crypto;
namespace oneshot = quillmar_base::sync::oneshot;

namespace {

const Instant T0 = Instant{} + 1000h;
const IpAddr PEER = *IpAddr::parse("100.70.1.1");

// The MAC a client computes with the secret shown in the QR code.
std::string client_mac(const SecretBuffer& secret) {
    auto text = quillmar_proto::pairing::pair_text("fp", "cert", "devpub", "nonce");
    return quillmar_proto::b64::encode(crypto::hmac_sha256(secret.span(), text));
}

bool pairs(const PairingWindow& w, const std::string& mac) {
    return w.secret() &&
           w.secret()->verify_pair_mac("fp", "cert", "devpub", "nonce", mac).has_value();
}

std::optional<Decision> decision_of(oneshot::Receiver<Decision>& rx) {
    auto r = rx.try_recv();
    if (!r) return std::nullopt;
    return *r;
}

} // namespace

TEST(PairingWindow, OpenReplaceAndExpiry) {
    PairingWindow w;
    EXPECT_FALSE(w.is_open());
    auto first = w.open(T0, 1'700'000'000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->exp, 1'700'000'300);
    EXPECT_EQ(first->secret.size(), 32u);
    EXPECT_EQ(w.expires(), T0 + 300s);
    EXPECT_TRUE(w.is_live(T0 + 299s));
    EXPECT_FALSE(w.is_live(T0 + 300s));
    const auto first_mac = client_mac(first->secret);
    EXPECT_TRUE(pairs(w, first_mac));

    auto second = w.open(T0 + 10s, 1'700'000'010);
    ASSERT_TRUE(second);
    EXPECT_NE(second->secret.view(), first->secret.view());
    EXPECT_FALSE(pairs(w, first_mac)); // the first QR code no longer pairs
    EXPECT_TRUE(pairs(w, client_mac(second->secret)));

    // A failing random source leaves the open window as it was.
    auto failed = w.open_with(
        quillmar_base::err(crypto::CryptoError::of(crypto::CryptoError::Kind::NoRandomness)),
        T0 + 20s, 1'700'000'020);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), quillmar_host::error::HostError::Kind::Crypto);
    EXPECT_EQ(w.exp(), 1'700'000'310);
    EXPECT_TRUE(pairs(w, client_mac(second->secret)));

    w.close();
    EXPECT_FALSE(w.is_open());
    EXPECT_EQ(w.secret(), nullptr);
    w.close();
}

TEST(Approvals, AtMostFourLiveRequestsAndIdsFromOne) {
    Approvals a;
    std::vector<oneshot::Receiver<Decision>> waiting;
    for (int i = 0; i < 4; ++i) {
        auto added = a.add("00000" + std::to_string(i), "Phone", "ios", PEER, T0 + i * 1s);
        ASSERT_TRUE(added);
        EXPECT_EQ(added->first, std::uint64_t(i + 1));
        waiting.push_back(std::move(added->second));
    }
    EXPECT_FALSE(a.add("999999", "Fifth", "android", PEER, T0 + 5s));

    // The second client leaves: its request is dead, not listed, and dropped by the next add.
    waiting[1] = {};
    auto rows = a.list(T0 + 10s);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (PendingView{"000000", "Phone", "ios", 1, 10, PEER}));
    EXPECT_EQ(rows[1].id, 3u);
    EXPECT_EQ(a.pending().size(), 4u);
    auto again = a.add("999999", "Fifth", "android", PEER, T0 + 11s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->first, 5u); // a refused request takes no id
    EXPECT_EQ(a.pending().size(), 4u);
    EXPECT_EQ(a.position(5), 3u);
    EXPECT_FALSE(a.position(2));
    EXPECT_EQ(a.list(T0 - 5s)[0].age_secs, 0u); // a clock reading before the request
}

TEST(Approvals, FinishByAgeAndDeparture) {
    struct Case {
        const char* what;
        bool approved;
        DecisionSource source;
        std::chrono::milliseconds after;
        bool handshake_waits;
        std::optional<Decision> received;
        std::optional<std::string> returned;
    } cases[] = {
        {"approve at 59 s", true, DecisionSource::Window, 59999ms, true,
         Decision{true, DecisionSource::Window}, "Phone"},
        {"approve at 60 s", true, DecisionSource::Window, 60s, true,
         Decision{false, DecisionSource::Timeout}, std::nullopt},
        {"deny late", false, DecisionSource::Cli, 600s, true, Decision{false, DecisionSource::Cli},
         "Phone"},
        {"approve, handshake gone", true, DecisionSource::Window, 5s, false, std::nullopt,
         std::nullopt},
        {"deny, handshake gone", false, DecisionSource::WindowClosed, 5s, false, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        Approvals a;
        auto other = a.add("111111", "Other", "android", PEER, T0);
        auto mine = a.add("123456", "Phone", "ios", PEER, T0);
        ASSERT_TRUE(other && mine);
        if (!c.handshake_waits) mine->second = {};
        auto pos = a.position(mine->first);
        ASSERT_TRUE(pos);
        EXPECT_EQ(a.finish(*pos, c.approved, c.source, T0 + c.after), c.returned) << c.what;
        if (c.handshake_waits) {
            EXPECT_EQ(decision_of(mine->second), c.received) << c.what;
        } else {
            // Nobody is left to receive the decision; the row must not pretend otherwise.
            EXPECT_FALSE(decision_of(mine->second)) << c.what;
            EXPECT_FALSE(c.received) << c.what;
        }
        ASSERT_EQ(a.pending().size(), 1u) << c.what;
        EXPECT_EQ(a.pending()[0].id, other->first) << c.what;
        EXPECT_FALSE(decision_of(other->second)) << c.what;
    }
}

// Pausing all access, and the host's end, deny every waiting request with their own source.
TEST(Approvals, DenyAllTellsEveryHandshake) {
    for (auto source : {DecisionSource::Paused, DecisionSource::Quit}) {
        Approvals a;
        std::vector<oneshot::Receiver<Decision>> rxs;
        for (int i = 0; i < 3; ++i)
            rxs.push_back(
                std::move(a.add("12345" + std::to_string(i), "P", "ios", PEER, T0)->second));
        a.deny_all(source);
        EXPECT_TRUE(a.pending().empty());
        for (auto& rx : rxs)
            EXPECT_EQ(decision_of(rx), (Decision{false, source}));
        a.deny_all(source);
    }
}

// The host's end waits for the handshakes answering a request: the sweep runs at once and after
// every change, and the wait ends when the last hold goes, or at its deadline with one left.
TEST(Answering, WaitsForTheLastHoldOrTheDeadline) {
    Answering answering;
    int sweeps = 0;
    EXPECT_TRUE(answering.wait_idle(Instant::clock::now(), [&] { ++sweeps; }));
    EXPECT_EQ(sweeps, 1);

    std::optional<Answering::Hold> first(answering.hold());
    std::optional<Answering::Hold> second(answering.hold());
    EXPECT_EQ(answering.held(), 2u);
    std::thread other;
    sweeps = 0;
    // Each sweep lets one handshake answer, on another thread, as a denial would.
    const bool idle = answering.wait_idle(Instant::clock::now() + std::chrono::seconds(30), [&] {
        ++sweeps;
        if (other.joinable()) other.join();
        auto& next = first ? first : second;
        if (next) other = std::thread([&next] { next.reset(); });
    });
    if (other.joinable()) other.join();
    EXPECT_TRUE(idle);
    EXPECT_EQ(answering.held(), 0u);
    EXPECT_GE(sweeps, 2);

    auto stuck = answering.hold();
    EXPECT_FALSE(answering.wait_idle(Instant::clock::now() + std::chrono::milliseconds(50), [] {}));
    EXPECT_EQ(answering.held(), 1u);
}

TEST(Approvals, WithdrawRemovesOneRequestUndecided) {
    Approvals a;
    auto first = a.add("111111", "One", "ios", PEER, T0);
    auto second = a.add("222222", "Two", "ios", PEER, T0);
    ASSERT_TRUE(first && second);
    a.withdraw(first->first);
    ASSERT_EQ(a.pending().size(), 1u);
    EXPECT_EQ(a.pending()[0].id, second->first);
    // The withdrawn handshake hears of no decision; the other is untouched.
    EXPECT_EQ(first->second.try_recv().error(), oneshot::TryRecvError::Closed);
    EXPECT_FALSE(decision_of(second->second));
    a.withdraw(first->first); // already gone
    a.withdraw(99);
    EXPECT_EQ(a.pending().size(), 1u);
}

TEST(DecisionSource, Names) {
    const std::pair<DecisionSource, const char*> names[] = {
        {DecisionSource::Window, "window"},
        {DecisionSource::WindowClosed, "window_closed"},
        {DecisionSource::Cli, "cli"},
        {DecisionSource::Timeout, "timeout"},
        {DecisionSource::PhoneLeft, "phone_left"},
        {DecisionSource::Paused, "paused"},
        {DecisionSource::Quit, "quit"},
    };
    for (auto [s, n] : names)
        EXPECT_EQ(name(s), n);
}
