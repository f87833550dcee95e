// Doubles and fixtures of the session tests: a scriptable backend, an injector that records its
// calls, and a host state in a temporary home with the clocks under the test's control.
#pragma once

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/sync/mpsc.h"

#include "host/backend.h"
#include "host/identity.h"
#include "host/session.h"
#include "host/state.h"
#include "platform/testing/temp_dir.h"
#include "proto/b64.h"
#include "proto/crypto.h"
#include "proto/pairing.h"

namespace quillmar_host::session_test {

using namespace std::chrono_literals;
using backend::AppEntry;
using backend::AppInfo;
using backend::DisplayInfo;
using backend::PowerAction;
using backend::UnlockOutcome;
using quillmar_input::injector::Injector;
using Instant = std::chrono::steady_clock::time_point;

// Every call as one line of text, in order ("move_abs 1 0.25 0.5", "key 458756 1 8", ...).
class RecordingInjector final : public Injector {
public:
    using R = quillmar_input::error::InputResult<>;

    // Returns a copy taken under the lock, so the test thread can read the log while session
    // threads are still adding to it.
    std::vector<std::string> calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }
    // Empties the log only; the fail flag and the cursor answer stay as they were.
    void clear() {
        std::lock_guard lk(mu_);
        calls_.clear();
    }
    // The next calls fail with a system-call error.
    void fail(bool on) {
        // Failing calls are still logged, because log records the line before it checks this flag.
        std::lock_guard lk(mu_);
        fail_ = on;
    }

    R move_abs(std::uint32_t d, double x, double y) override {
        return log(fmt::format("move_abs {} {} {}", d, x, y));
    }
    R move_rel(double dx, double dy) override { return log(fmt::format("move_rel {} {}", dx, dy)); }
    R button(quillmar_input::types::Button b, bool down) override {
        return log(fmt::format("button {} {}", unsigned(b), down));
    }
    R click(quillmar_input::types::Button b, std::uint8_t n) override {
        return log(fmt::format("click {} {}", unsigned(b), n));
    }
    R scroll(const quillmar_input::types::ScrollArgs& a) override {
        return log(fmt::format("scroll {} {} {} {}", a.dx, a.dy,
                               quillmar_proto::messages::common::wire_name(a.phase),
                               quillmar_proto::messages::common::wire_name(a.unit)));
    }
    R key(std::uint32_t usage, bool down, std::uint8_t mods) override {
        return log(fmt::format("key {} {} {}", usage, down, mods));
    }
    R type_text(std::string_view text) override { return log(fmt::format("type_text {}", text)); }
    R shortcut(quillmar_proto::messages::common::Shortcut s) override {
        return log(fmt::format("shortcut {}", quillmar_proto::messages::common::wire_name(s)));
    }
    R app_switch(quillmar_proto::messages::dc::AppSwitchOp op) override {
        return log(fmt::format("app_switch {}", quillmar_proto::messages::dc::wire_name(op)));
    }
    // Answers false every time, and this call is never logged.
    quillmar_input::error::InputResult<bool> app_switch_expire(Instant) override { return false; }
    R release_all() override { return log("release_all"); }
    quillmar_input::error::InputResult<std::optional<quillmar_input::types::Point>>
    cursor_normalized(std::uint32_t) override {
        // Reads of the cursor are not logged. When cursor_fails_ is set, the error wins over any
        // stored position.
        std::lock_guard lk(mu_);
        if (cursor_fails_)
            return quillmar_base::err(quillmar_input::error::InputError::system("no cursor"));
        return cursor_;
    }
    // What cursor_normalized answers from now on: a position, none (off the display) or an error.
    void set_cursor(std::optional<quillmar_input::types::Point> p, bool fails = false) {
        std::lock_guard lk(mu_);
        cursor_ = p;
        cursor_fails_ = fails;
    }

private:
    // Every input method funnels through here. It appends the line under the lock and only then
    // returns either success or the shared system-call error.
    R log(std::string line) {
        std::lock_guard lk(mu_);
        calls_.push_back(std::move(line));
        if (fail_)
            return quillmar_base::err(quillmar_input::error::InputError::system("test failure"));
        return {};
    }
    // Mutable so that the const calls() can lock it.
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
    bool fail_ = false;
    std::optional<quillmar_input::types::Point> cursor_;
    bool cursor_fails_ = false;
};

// Holds a blocking call until the test opens it, and tells the test when a call waits there.
class Gate {
public:
    // Sets waiting_ before it blocks, so a test that polls waiting() knows the call has reached
    // the gate.
    void pass() {
        std::unique_lock lk(mu_);
        waiting_ = true;
        cv_.wait(lk, [&] { return open_; });
    }
    // Stays true once any call has arrived, because waiting_ is never reset.
    bool waiting() const {
        std::lock_guard lk(mu_);
        return waiting_;
    }
    // notify_all releases every caller blocked in pass(). Since open_ is never reset, any later
    // pass() also returns at once.
    void open() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool waiting_ = false;
    bool open_ = false;
};

// A backend whose answers the test sets; it counts what it was asked.
class FakeBackend final : public backend::Backend {
public:
    // Public so tests can lock it while they read or change the fields below as the session runs;
    // every override that touches them takes it.
    std::mutex mu;
    std::optional<std::string> clipboard;
    // clipboard_set returns the incremented value, so the first successful set answers 8 and the
    // next answers 9.
    std::int64_t change_count = 7;
    bool clipboard_fails = false;
    std::vector<AppEntry> running;
    std::vector<AppInfo> installed;
    int installed_reads = 0;
    std::vector<std::string> launched;
    bool power_fails = false;
    std::vector<PowerAction> powered;
    error::HostResult<UnlockOutcome> unlock_result = UnlockOutcome::NotLocked;
    int unlocks = 0;
    int keep_awake_taken = 0;
    bool keep_awake_refused = false;
    int keep_awake_live = 0;
    // new_injector hands out this same instance every time; injectors_made is the only way to tell
    // how many were asked for.
    std::shared_ptr<Injector> injector = std::make_shared<RecordingInjector>();
    int injectors_made = 0;
    // When set, power and unlock pass it before they act (set it before the call).
    std::shared_ptr<Gate> gate;

    std::string_view kind() const override { return "test"; }
    std::shared_ptr<Injector> new_injector(const std::vector<DisplayInfo>&) override {
        std::lock_guard lk(mu);
        ++injectors_made;
        return injector;
    }
    // Always answers unlocked, whatever unlock_result says.
    bool is_locked() override { return false; }
    std::int64_t clipboard_change_count() override {
        std::lock_guard lk(mu);
        return change_count;
    }
    std::optional<std::string> clipboard_get() override {
        std::lock_guard lk(mu);
        return clipboard;
    }
    error::HostResult<std::int64_t> clipboard_set(std::string_view text) override {
        std::lock_guard lk(mu);
        // On failure neither the text nor change_count changes.
        if (clipboard_fails)
            return quillmar_base::err(HostError(
                quillmar_input::error::InputError::system("pasteboard refused the text")));
        clipboard = std::string(text);
        return ++change_count;
    }
    error::HostResult<void> power(PowerAction a) override {
        // The gate is passed before mu is taken, so a call held at the gate does not block the
        // test from reading or setting fields.
        if (gate) gate->pass();
        std::lock_guard lk(mu);
        // The action is recorded even when power_fails makes the call return an error.
        powered.push_back(a);
        if (power_fails)
            return quillmar_base::err(
                HostError(quillmar_input::error::InputError::system("pmset")));
        return {};
    }
    error::HostResult<UnlockOutcome> unlock(Injector&) override {
        // Same order as power: wait at the gate, then count the request and return whatever
        // unlock_result holds.
        if (gate) gate->pass();
        std::lock_guard lk(mu);
        ++unlocks;
        return unlock_result;
    }
    std::vector<AppEntry> running_apps() override {
        std::lock_guard lk(mu);
        return running;
    }
    std::vector<AppInfo> installed_apps() override {
        std::lock_guard lk(mu);
        ++installed_reads;
        return installed;
    }
    // Looks the id up in the list the caller passes, not in installed. Only a match is recorded in
    // launched; a miss returns an error naming the id.
    error::HostResult<void> launch(const std::vector<AppInfo>& list, std::string_view id) override {
        std::lock_guard lk(mu);
        for (const auto& a : list)
            if (a.id == id) {
                launched.emplace_back(id);
                return {};
            }
        return quillmar_base::err(HostError(
            quillmar_input::error::InputError::system(fmt::format("app not installed: {}", id))));
    }
    std::unique_ptr<backend::KeepAwakeGuard> keep_awake() override;
    // Answers a default-constructed Counts.
    backend::Counts counts() override { return {}; }
};

// Each live guard is counted in keep_awake_live. Destroying one gives the count back, so the count
// shows how many guards the session still holds.
class FakeKeepAwake final : public backend::KeepAwakeGuard {
public:
    explicit FakeKeepAwake(FakeBackend& b) : b_(b) {}
    // Takes the backend's mutex, so the guard must not be destroyed by code that already holds mu.
    ~FakeKeepAwake() override {
        std::lock_guard lk(b_.mu);
        --b_.keep_awake_live;
    }

private:
    FakeBackend& b_;
};

// keep_awake_taken counts every request, refused ones included. A refusal returns nullptr and
// leaves keep_awake_live unchanged.
inline std::unique_ptr<backend::KeepAwakeGuard> FakeBackend::keep_awake() {
    std::lock_guard lk(mu);
    ++keep_awake_taken;
    if (keep_awake_refused) return nullptr;
    ++keep_awake_live;
    return std::make_unique<FakeKeepAwake>(*this);
}

// The clocks of a test: monotonic and unix, moved only by the test.
struct Clocks {
    std::mutex mu;
    // Starts far past the clock's zero point, so subtracting test-sized durations from it stays
    // above that point.
    Instant mono = Instant{} + 100000h;
    std::int64_t unix = 1'750'000'000;

    Instant now() {
        std::lock_guard lk(mu);
        return mono;
    }
    std::int64_t now_unix() {
        std::lock_guard lk(mu);
        return unix;
    }
    // Both clocks move together, but unix moves only by whole seconds per call. advance(1500ms)
    // adds 1 to unix. Two advance(500ms) calls add 1s to mono and nothing to unix.
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lk(mu);
        mono += d;
        unix += std::chrono::duration_cast<std::chrono::seconds>(d).count();
    }
};

// A host state in a fresh home, over the given backend and the test's clocks.
struct StateFixture {
    quillmar_platform::testing::TempDir home;
    Clocks clocks;
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<state::AppState> state;
    // The displays the state lists (without the synthetic switch); set before they are read.
    std::vector<quillmar_media::display::DisplayInfo> displays;

    // The seams capture this, so the fixture must outlive every use of the state's clock, display
    // and address hooks.
    explicit StateFixture(config::HostConfig cfg = {}) {
        state::Seams s;
        s.monotonic_now = [this] { return clocks.now(); };
        s.unix_now = [this] { return clocks.now_unix(); };
        s.local_addrs = [] { return std::vector<quillmar_base::IpAddr>{}; };
        // Reads displays each time the state asks, so a test can change the list after
        // construction as long as it does so before the next read.
        s.list_displays = [this] { return state::DisplayList(displays); };
        s.secret_store = [](const paths::Paths& p) -> std::unique_ptr<identity::SecretStore> {
            return std::make_unique<identity::FileStore>(p);
        };
        // A config with an empty name gets this default; any other name is kept.
        if (cfg.name.empty()) cfg.name = "Test Mac";
        auto made = state::AppState::create(std::move(cfg), paths::Paths::under_home(home.path()),
                                            backend, std::move(s));
        // When create fails, state stays null, and tests must check it before use.
        if (made) state = *made;
    }

    // The audit events written so far.
    std::vector<nlohmann::json> audit() const {
        std::vector<nlohmann::json> out;
        // Reopens the audit file on each call. A file that does not exist yet gives an empty
        // vector.
        std::ifstream in(paths::Paths::under_home(home.path()).audit_file());
        // Expects one JSON object per line; a malformed line makes parse throw.
        for (std::string line; std::getline(in, line);)
            out.push_back(nlohmann::json::parse(line));
        return out;
    }
    // Keeps only the events whose "ev" field equals ev, in file order.
    std::vector<nlohmann::json> audit(std::string_view ev) const {
        std::vector<nlohmann::json> out;
        for (auto& e : audit())
            if (e["ev"] == ev) out.push_back(e);
        return out;
    }
};

// A paired device's key and the unlock requests it signs.
struct DeviceSigner {
    // Built from the fixed seed, so every DeviceSigner has the same key, and a device paired in
    // one fixture verifies with any other signer.
    quillmar_proto::crypto::Identity id = quillmar_proto::crypto::Identity::from_secret_bytes(
        std::span<const std::uint8_t, 32>(seed().data(), 32));

    // Built once from the index alone, so the bytes never vary between runs.
    static const std::array<std::uint8_t, 32>& seed() {
        static const std::array<std::uint8_t, 32> s = [] {
            std::array<std::uint8_t, 32> a{};
            for (std::size_t i = 0; i < a.size(); ++i)
                a[i] = std::uint8_t(i * 7 + 1);
            return a;
        }();
        return s;
    }
    quillmar_proto::crypto::DeviceKey key() const { return id.verifying_key(); }
    // Signs the text exactly as given and returns the signature in base64.
    std::string sign(std::string_view text) const {
        auto sig = id.sign(text);
        return quillmar_proto::b64::encode(sig);
    }
    // Signs the pairing unlock text for this session and unix time. The time has to match what the
    // host's clock will check, for example clocks.now_unix().
    std::string unlock_sig(std::string_view session, std::int64_t ts) const {
        return sign(quillmar_proto::pairing::unlock_text(session, ts));
    }
};

// Ticks only when the test says so; without more ticks it waits until the task is aborted.
class FakeTicker final : public session::Ticker {
public:
    explicit FakeTicker(quillmar_base::sync::mpsc::Receiver<int> rx) : rx_(std::move(rx)) {}
    // Each value received ends one tick. When recv yields nothing, the coroutine waits on a
    // 24-hour timer, which in practice lasts until the task is cancelled.
    boost::asio::awaitable<void> tick() override {
        if (co_await rx_.recv()) co_return;
        boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                        std::chrono::hours(24));
        co_await never.async_wait(boost::asio::use_awaitable);
    }

private:
    quillmar_base::sync::mpsc::Receiver<int> rx_;
};

// Runs the loop until nothing is left to do now (blocking-pool results that arrive at once
// included).
inline void settle(boost::asio::io_context& ctx) {
    // Stops only after three idle rounds in a row. Each idle round gives work posted from other
    // threads up to 5 ms to arrive. Any poll that runs a handler resets the count.
    for (int idle = 0; idle < 3;) {
        if (ctx.poll() == 0) {
            ++idle;
            ctx.run_one_for(std::chrono::milliseconds(5));
        } else {
            idle = 0;
        }
    }
}

// Runs the loop until `pred` holds, for at most `limit`.
template <class P>
bool run_until(boost::asio::io_context& ctx, P pred,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    // The deadline uses the real steady clock, not Clocks, so advancing the test clocks does not
    // shorten the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < deadline)
        ctx.run_one_for(std::chrono::milliseconds(5));
    // Re-checks pred after the loop, so the caller sees false only when the limit ran out first.
    return pred();
}

} // namespace quillmar_host::session_test
