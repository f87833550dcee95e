/*
 * Tests of the menu bar's Ui against the fixture's AppState: show_qr opening pairing and its QR
 * window, reusing that window while its code has time left, replacing the code after expiry, the
 * permissions window when a permission is missing, refusal while paused, and the Snapshot model
 * read from the host state. Tests move time by changing the fixture's unix_now and mono fields,
 * which the state reads through its seams.
 */
#include <gtest/gtest.h>

#include <memory>

#include "base/log.h"
#include "host/state.h"
#include "host/tests/null_backend.h"
#include "host/tray.h"
#include "host/tray/tests/ui_fixture.h"
#include "platform/testing/appkit.h"

namespace {

using namespace quillmar_host;
using namespace quillmar_host::tray;
namespace pk = quillmar_platform::appkit;
namespace cg = quillmar_platform::coregraphics;
using state::AppState;

using UiTest = UiFixture;

} // namespace

TEST_F(UiTest, ShowQrOpensPairingAndItsWindow) {
    ui.show_qr(*host);
    EXPECT_TRUE(host->pairable());
    ASSERT_TRUE(ui.qr_window);
    EXPECT_GT(ui.qr_window->expires_unix(), unix_now);
    EXPECT_TRUE(ui.qr_window->window()->is_key_window());
    // The hint and name fields are found by their position among the window's views, so reordering
    // those views changes what these lines read.
    auto hint = dynamic_cast<pk::TextField*>(ui.qr_window->window()->views()[4].get());
    EXPECT_EQ(hint->string_value(),
              "Works on this Wi-Fi now. For outside the house, install Tailscale on both devices.");
    auto name = dynamic_cast<pk::TextField*>(ui.qr_window->window()->views()[2].get());
    EXPECT_EQ(name->string_value(), "Jane's Mac mini");
}

TEST_F(UiTest, ShowQrWithTimeLeftOnlyBringsTheWindowForward) {
    ui.show_qr(*host);
    ASSERT_TRUE(ui.qr_window);
    auto image = ui.qr_window->image_view()->image();
    const auto expires = ui.qr_window->expires_unix();
    // Deactivating first lets the second show_qr be seen bringing the app and window forward.
    app.deactivate();
    // Ten seconds on, the code is expected to still have time left, so image and expiry must stay
    // the same.
    unix_now += 10;
    ui.show_qr(*host);
    EXPECT_EQ(ui.qr_window->image_view()->image(), image);
    EXPECT_EQ(ui.qr_window->expires_unix(), expires);
    EXPECT_TRUE(app.is_active());
    EXPECT_TRUE(ui.qr_window->window()->is_key_window());
}

TEST_F(UiTest, ShowQrAfterExpiryReplacesTheCodeInTheSameWindow) {
    ui.show_qr(*host);
    ASSERT_TRUE(ui.qr_window);
    auto window = ui.qr_window->window();
    auto image = ui.qr_window->image_view()->image();
    const auto expires = ui.qr_window->expires_unix();
    // Both clocks move to exactly the expiry: mono advances by the seconds elapsed since the start
    // value, e.g. expires 1'750'000'600 advances both by 600 s.
    unix_now = expires;
    mono += std::chrono::seconds(expires - 1'750'000'000);
    // Ticking at the expiry before show_qr lets the window register that its code has run out.
    ui.qr_window->tick(unix_now);
    ui.show_qr(*host);
    EXPECT_EQ(ui.qr_window->window(), window);
    EXPECT_NE(ui.qr_window->image_view()->image(), image);
    EXPECT_GT(ui.qr_window->expires_unix(), expires);
    // The new code's image is expected fully opaque after the replacement.
    EXPECT_EQ(ui.qr_window->image_view()->alpha_value(), 1);
}

TEST_F(UiTest, AMissingPermissionShowsThePermissionsWindowInstead) {
    // Only screen recording is withdrawn; accessibility stays granted.
    ui.system.screen_recording = false;
    ui.show_qr(*host);
    EXPECT_FALSE(host->pairable());
    EXPECT_FALSE(ui.qr_window);
    ASSERT_TRUE(ui.perm_window);
    auto window = ui.perm_window->window();
    EXPECT_EQ(ui.perm_window->screen_label()->string_value(), "Screen Recording: Not allowed yet");

    // Again: the same window comes forward.
    app.deactivate();
    // A second call with the permission still missing reuses the permissions window instead of
    // making another.
    ui.show_qr(*host);
    EXPECT_EQ(ui.perm_window->window(), window);
    EXPECT_TRUE(window->is_key_window());
    EXPECT_FALSE(ui.qr_window);

    // After "Skip for Now" the code is shown with the permission still missing.
    ui.skip_permissions = true;
    // With skip_permissions set, the missing permission no longer blocks pairing.
    ui.show_qr(*host);
    EXPECT_TRUE(ui.qr_window);
    EXPECT_TRUE(host->pairable());
}

TEST_F(UiTest, PausedRefusesPairingWithAWarning) {
    // kill_all pauses all access, which SnapshotReadsTheHostState shows as paused.
    host->kill_all();
    // The sink is made after kill_all, so only what show_qr logs is checked.
    quillmar_base::log::CaptureSink logs;
    ui.show_qr(*host);
    EXPECT_FALSE(ui.qr_window);
    EXPECT_TRUE(logs.contains("cannot open pairing", "quillmar_host::tray::pairing_ui"));
}

TEST_F(UiTest, SnapshotReadsTheHostState) {
    // Snapshot copies the LAN address and power source from ui.system, checked below.
    ui.system.lan_v4 = *quillmar_base::IpAddr::parse("192.168.1.20");
    ui.system.power_source = power_ui::PowerSource::Battery;
    auto s = model::Snapshot::read(*host, ui.system);
    EXPECT_TRUE(s.sessions.empty());
    EXPECT_TRUE(s.devices.empty());
    EXPECT_FALSE(s.pairable);
    EXPECT_FALSE(s.paused);
    EXPECT_TRUE(s.keep_awake);
    EXPECT_FALSE(s.keep_awake_on_battery);
    EXPECT_EQ(s.lan_v4, ui.system.lan_v4);
    EXPECT_EQ(s.power_source, power_ui::PowerSource::Battery);
    EXPECT_EQ(s.status_line(), "Ready");

    ui.show_qr(*host);
    auto pairing = model::Snapshot::read(*host, ui.system);
    EXPECT_TRUE(pairing.pairable);
    // Turning pairing on alone must make the snapshots compare unequal.
    EXPECT_NE(pairing, s);
    EXPECT_EQ(pairing.status_line(), "Pairing code is showing");

    // Pausing also ends pairing: the snapshot is paused and no longer pairable.
    host->kill_all();
    auto paused = model::Snapshot::read(*host, ui.system);
    EXPECT_TRUE(paused.paused);
    EXPECT_FALSE(paused.pairable);
    EXPECT_EQ(paused.status_line(), "Paused: all access is blocked");
}
