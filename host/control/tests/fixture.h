// A host state for the control tests: its files in a fresh home, its clocks and addresses fixed
// by the test, a backend whose counters the test sets, and helpers that fill the registry, the
// approvals and the device store.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/state.h"
#include "host/tests/null_backend.h"
#include "platform/testing/temp_dir.h"

namespace quillmar_host::control::test {

using namespace std::chrono_literals;
using quillmar_base::IpAddr;
using quillmar_proto::messages::common::PermSet;
using state::AppState;
using state::Instant;

inline IpAddr ip(const char* text) {
    return *IpAddr::parse(text);
}

class HostFixture : public ::testing::Test {
protected:
    static constexpr std::int64_t UNIX_START = 1'750'000'000;

    HostFixture() : backend(std::make_shared<test_support::NullBackend>()) {}

    // The state, made on first use with the configuration as the test left it.
    AppState& st() {
        if (!state_) {
            state::Seams seams;
            seams.monotonic_now = [this] { return Instant{} + 100000h + offset(); };
            seams.unix_now = [this] {
                return UNIX_START +
                       std::chrono::duration_cast<std::chrono::seconds>(offset()).count();
            };
            seams.local_addrs = [] {
                return std::vector<IpAddr>{ip("127.0.0.1"), ip("192.168.1.20")};
            };
            seams.list_displays = [] {
                return state::DisplayList(std::vector<quillmar_media::display::DisplayInfo>{});
            };
            seams.secret_store = [](const state::Paths& p) -> std::unique_ptr<state::SecretStore> {
                return std::make_unique<identity::FileStore>(p);
            };
            auto made = AppState::create(config, state::Paths::under_home(home.path()), backend,
                                         std::move(seams));
            EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
            state_ = *made;
        }
        return *state_;
    }
    std::shared_ptr<AppState> shared() {
        st();
        return state_;
    }

    void advance(std::chrono::milliseconds d) { elapsed_ms += d.count(); }

    state::Device add_device(const std::string& id, const std::string& name,
                             PermSet perms = {state::Perm::View, state::Perm::Control}) {
        state::Device d;
        d.id = id;
        d.name = name;
        d.os = "ios";
        d.public_key = "key-" + id;
        d.perms = perms;
        d.paired_at = 1'700'000'000;
        EXPECT_TRUE(st().devices.lock()->add(d));
        return d;
    }

    // A registered session; the test keeps the session loop's end of its bye queue.
    state::sessions::ByeReceiver add_session(const std::string& id, const std::string& device_id,
                                             const char* peer) {
        auto [tx, rx] = state::sessions::bye_queue();
        auto perms = std::make_shared<state::sessions::SessionPerms>(
            PermSet{state::Perm::View, state::Perm::Control});
        st().register_session(state::SessionEntry{id, device_id, "Phone " + device_id, st().now(),
                                                  perms, std::move(tx), st().now_unix(), ip(peer)});
        return std::move(rx);
    }

    // A queued pairing request; the test keeps the waiting handshake's end.
    quillmar_base::sync::oneshot::Receiver<pairing::Decision>
    add_pending(const std::string& sas, const std::string& name, const char* peer) {
        auto added = st().approvals.lock()->add(sas, name, "ios", ip(peer), st().now());
        EXPECT_TRUE(added);
        return std::move(added->second);
    }

    state::HostConfig config = [] {
        state::HostConfig c;
        c.name = "Jane's Mac";
        c.port = 47610;
        return c;
    }();
    quillmar_platform::testing::TempDir home;
    std::shared_ptr<test_support::NullBackend> backend;
    std::atomic<std::int64_t> elapsed_ms{0};

private:
    std::chrono::milliseconds offset() const {
        return std::chrono::milliseconds(elapsed_ms.load());
    }

    std::shared_ptr<AppState> state_;
};

} // namespace quillmar_host::control::test
