// The menu bar's state beside a host state in a temporary home, with the state's clocks under the
// test's control and both permissions granted.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "host/state.h"
#include "host/tests/null_backend.h"
#include "host/tray.h"
#include "host/tray/appkit.h"
#include "host/tray/tests/screen_fixture.h"
#include "platform/testing/appkit.h"
#include "platform/testing/temp_dir.h"

namespace quillmar_host::tray {

// The decision a pending request received, if any yet.
inline std::optional<pairing::Decision>
decided(quillmar_base::sync::oneshot::Receiver<pairing::Decision>& rx) {
    // Returns nullopt while try_recv yields nothing; otherwise the decision is copied out of the
    // result.
    auto r = rx.try_recv();
    if (!r) return std::nullopt;
    return *r;
}

// Builds an AppState in the temporary home whose clocks read this fixture's fields, so tests move
// time by assigning mono and unix_now.
class UiFixture : public ScreenFixture {
protected:
    using AppState = state::AppState;
    void SetUp() override {
        ScreenFixture::SetUp();
        config::HostConfig c;
        c.name = "Jane's Mac mini";
        c.port = 47610;
        state::Seams seams;
        // The lambdas capture this, so each call reads the field's current value instead of a copy
        // taken here.
        seams.monotonic_now = [this] { return mono; };
        seams.unix_now = [this] { return unix_now; };
        // Local addresses are fixed to loopback and one LAN address.
        seams.local_addrs = [] {
            return std::vector{*quillmar_base::IpAddr::parse("127.0.0.1"),
                               *quillmar_base::IpAddr::parse("192.168.1.20")};
        };
        // Each call makes a new identity::FileStore over the Paths it is given.
        seams.secret_store = [](const paths::Paths& p) -> std::unique_ptr<identity::SecretStore> {
            return std::make_unique<identity::FileStore>(p);
        };
        auto made =
            AppState::create(c, paths::Paths::under_home(home.path()),
                             std::make_shared<quillmar_host::test_support::NullBackend>(), seams);
        // If creation fails, SetUp stops here and host stays empty.
        ASSERT_TRUE(made) << made.error().to_string();
        host = *made;
        // With both permissions granted, show_qr goes straight to the QR window; tests clear one
        // to reach the permissions window.
        ui.system.screen_recording = true;
        ui.system.accessibility = true;
    }
    quillmar_platform::testing::TempDir home;
    state::Instant mono = state::Instant{} + std::chrono::hours(1000);
    // ShowQrAfterExpiry subtracts this same start value to advance mono in step.
    std::int64_t unix_now = 1'750'000'000;
    std::shared_ptr<AppState> host;
    Ui ui;
};

} // namespace quillmar_host::tray
