/*
 * Drives AppState against a World the test controls, which supplies the clocks, local addresses,
 * display list and a file-only secret store through Seams. Each test therefore moves time and
 * changes the network itself. The StateTest fixture builds a state under a temporary home, reads
 * the audit file back line by line as JSON, and registers devices and sessions. For each session
 * it keeps the bye-queue receiver, so the test sees what the state tells that session. The tests
 * cover construction order, tailnet-only admission, saves that must change nothing when they fail,
 * the session limit and bye queue, pairing windows, and many threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/log.h"
#include "base/sync/runtime.h"
#include "host/agent.h"
#include "host/fsutil.h"
#include "host/state.h"
#include "host/tests/eventually.h"
#include "host/tests/null_backend.h"
#include "host/tests/state_support.h"
#include "platform/coregraphics.h"
#include "platform/testing/temp_dir.h"
#include "platform/virtual_desktop.h"
#include "proto/crypto.h"

using namespace quillmar_host;
using namespace quillmar_host::state;
using namespace std::chrono_literals;
using quillmar_host::test_support::block_saves;
using quillmar_host::test_support::drain;
using quillmar_host::test_support::NullBackend;
using quillmar_host::test_support::unblock_saves;
using quillmar_platform::testing::slurp;
using quillmar_platform::testing::spit;
using quillmar_platform::testing::TempDir;
using quillmar_proto::messages::common::ByeReason;
using quillmar_proto::messages::common::PermSet;
namespace fs = std::filesystem;
namespace mpsc = quillmar_base::sync::mpsc;
namespace oneshot = quillmar_base::sync::oneshot;

namespace {

// Turns a literal address into an IpAddr for the cases below.
IpAddr ip(const char* text) {
    return *IpAddr::parse(text);
}

// The outside world as the state sees it, under the test's control.
struct World {
    // Guards every field below, because the seams are called from the state's code and from
    // several test threads at once.
    std::mutex mu;
    Instant mono = Instant{} + 100000h;
    std::int64_t unix = 1'750'000'000;
    std::vector<IpAddr> addrs = {ip("127.0.0.1"), ip("::1")};
    DisplayList displays = std::vector<quillmar_media::display::DisplayInfo>{};

    // Moves both clocks together. The Unix clock moves only by whole seconds, so 90500 ms adds 90
    // s to it and 90.5 s to the monotonic clock.
    void advance(std::chrono::milliseconds d) {
        std::lock_guard lk(mu);
        mono += d;
        unix += std::chrono::duration_cast<std::chrono::seconds>(d).count();
    }
    void set_addrs(std::vector<IpAddr> a) {
        std::lock_guard lk(mu);
        addrs = std::move(a);
    }

    // Each seam captures this World, so the World must outlive every state built from these seams.
    Seams seams() {
        Seams s;
        s.monotonic_now = [this] {
            std::lock_guard lk(mu);
            return mono;
        };
        s.unix_now = [this] {
            std::lock_guard lk(mu);
            return unix;
        };
        s.local_addrs = [this] {
            std::lock_guard lk(mu);
            return addrs;
        };
        s.list_displays = [this] {
            std::lock_guard lk(mu);
            return displays;
        };
        // Private files only: the tests never touch a keychain.
        s.secret_store = [](const Paths& p) -> std::unique_ptr<SecretStore> {
            return std::make_unique<identity::FileStore>(p);
        };
        return s;
    }
};

class StateTest : public ::testing::Test {
protected:
    HostConfig config() {
        HostConfig c;
        c.name = "Jane's Mac mini";
        // Becomes the initial value of st->port, which the construction test checks.
        c.port = 47610;
        return c;
    }

    std::shared_ptr<AppState> make(HostConfig c) {
        // A failed create is reported through EXPECT_TRUE with its error text and yields nullptr,
        // so callers still ASSERT on the pointer.
        auto made = AppState::create(std::move(c), Paths::under_home(home.path()),
                                     std::make_shared<NullBackend>(), world.seams());
        EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
        return made ? *made : nullptr;
    }
    std::shared_ptr<AppState> make() { return make(config()); }

    // The audit events written so far, as JSON objects.
    std::vector<nlohmann::json> audit_events() {
        // The file is read again on every call, so the result holds every record written so far,
        // one JSON object per line.
        std::vector<nlohmann::json> out;
        std::ifstream in(Paths::under_home(home.path()).audit_file());
        for (std::string line; std::getline(in, line);)
            out.push_back(nlohmann::json::parse(line));
        return out;
    }
    // Keeps only the events whose "ev" field equals ev, in the order they were written.
    std::vector<nlohmann::json> audit_of(std::string_view ev) {
        std::vector<nlohmann::json> out;
        for (auto& e : audit_events())
            if (e["ev"] == ev) out.push_back(e);
        return out;
    }

    // Name and key are derived from the id: "dev-1" becomes "Phone dev-1" with key "key-dev-1",
    // which the revoke audit later shows.
    Device add_device(AppState& st, const std::string& id,
                      PermSet perms = {Perm::View, Perm::Control}) {
        Device d;
        d.id = id;
        d.name = "Phone " + id;
        d.os = "ios";
        d.public_key = "key-" + id;
        d.perms = perms;
        d.paired_at = 1'700'000'000;
        EXPECT_TRUE(st.devices.lock()->add(d));
        return d;
    }

    // A registered session and the session loop's end of its bye queue.
    struct Live {
        std::string id;
        sessions::SharedPerms perms;
        sessions::ByeReceiver bye;
    };
    Live add_session(AppState& st, const std::string& id, const IpAddr& peer,
                     const std::string& device_id = "dev-1", std::int64_t started_unix = 0,
                     PermSet perms = {Perm::View, Perm::Control}) {
        // The sender goes into the registry, and the receiver stays with the test in place of the
        // session loop.
        auto [tx, rx] = sessions::bye_queue();
        auto shared = std::make_shared<sessions::SessionPerms>(perms);
        // A started_unix of 0 means "now" on the state's Unix clock. Registering an id that is
        // already present replaces that entry.
        st.register_session(SessionEntry{id, device_id, "Phone", st.now(), shared, std::move(tx),
                                         started_unix ? started_unix : st.now_unix(), peer});
        return Live{id, shared, std::move(rx)};
    }

    TempDir home;
    World world;
};

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps only the permission bits, dropping the file-type bits, so 0700 can be compared
    // directly.
    return st.st_mode & 07777;
}

} // namespace

// ---- construction ----

TEST_F(StateTest, ConstructionMakesPrivateDirectoriesAndLoadsEverything) {
    // Creating the state makes the data and log directories, the audit file and the TLS
    // certificate.
    auto st = make();
    ASSERT_TRUE(st);
    const auto p = Paths::under_home(home.path());
    // The data directory, and the log directory below, must be private to the owner: 0700.
    EXPECT_EQ(mode_of(p.data_dir), 0700u);
    EXPECT_EQ(mode_of(p.log_dir), 0700u);
    EXPECT_TRUE(fs::exists(p.audit_file()));
    EXPECT_TRUE(fs::exists(p.cert_file()));
    EXPECT_EQ(st->identity.host_id.size(), 16u);
    EXPECT_EQ(st->port.load(), 47610);
    EXPECT_FALSE(st->paused.load());
    EXPECT_FALSE(st->shutdown.borrow());
    EXPECT_EQ(st->local_addrs(), world.addrs);
    EXPECT_TRUE(st->device_list().empty());
    EXPECT_TRUE(st->sessions().empty());
    EXPECT_FALSE(st->pairing_window.lock()->is_open());

    // The identity is kept: a second state on the same home has the same host id.
    auto again = make();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->identity.host_id, st->identity.host_id);

    // Shutdown: receivers subscribe later and see it set.
    auto rx = st->shutdown.subscribe();
    // shutdown behaves as a watch: a receiver subscribed before the send sees the change and the
    // new value.
    st->shutdown.send(true);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(rx.borrow());
}

TEST_F(StateTest, ConstructionFailsAtTheFirstFailingStep) {
    const auto p = Paths::under_home(home.path());
    {
        // The data directory's place is taken by a file.
        fs::create_directories(p.data_dir.parent_path());
        // A plain file at the data directory's path makes creating that directory fail with an Io
        // error.
        spit(p.data_dir, "x");
        auto made = AppState::create(config(), p, std::make_shared<NullBackend>(), world.seams());
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind(), error::HostError::Kind::Io);
        // The log directory comes after the data directory, so no log directory proves the steps
        // stop at the first failure.
        EXPECT_FALSE(fs::exists(p.log_dir)); // nothing after the failing step
        // Removes the blocking file so the second block starts from a data directory that can be
        // created.
        fs::remove(p.data_dir);
    }
    {
        fs::create_directories(p.data_dir);
        // An unparseable devices file fails as Json. No audit file proves the audit log is opened
        // only after the devices load.
        spit(p.devices_file(), "{ not json");
        auto made = AppState::create(config(), p, std::make_shared<NullBackend>(), world.seams());
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind(), error::HostError::Kind::Json);
        EXPECT_FALSE(fs::exists(p.audit_file())); // the audit log comes after the devices
    }
}

// ---- tailnet-only and admission ----

TEST_F(StateTest, SetTailnetOnlyKicksThePeersNoLongerAdmitted) {
    // Each peer, and whether turning tailnet-only on must send it Kicked. The id of each session
    // is its peer text.
    struct Case {
        const char* peer;
        bool kicked_when_on;
    } cases[] = {
        {"127.0.0.1", false},         {"::1", false},
        {"100.70.1.1", false},        {"fd7a:115c:a1e0::5", false},
        {"::ffff:100.64.0.1", false}, {"192.168.1.20", true},
        {"10.1.2.3", true},           {"fe80::1", true},
        {"::ffff:172.16.0.9", true},  {"203.0.113.5", true}, // never admitted
    };
    auto st = make();
    std::vector<Live> live;
    for (const auto& c : cases)
        live.push_back(add_session(*st, c.peer, ip(c.peer)));

    // Turning the switch on offers Kicked to each session whose peer is no longer admitted. It
    // leaves every session registered for its own loop to end.
    ASSERT_TRUE(st->set_tailnet_only(true));
    EXPECT_TRUE(st->tailnet_only());
    for (std::size_t i = 0; i < live.size(); ++i) {
        auto got = drain(live[i].bye);
        EXPECT_EQ(got, cases[i].kicked_when_on ? std::vector{ByeReason::Kicked}
                                               : std::vector<ByeReason>{})
            << cases[i].peer;
    }
    EXPECT_EQ(st->sessions().size(), live.size()); // nobody is removed by the state

    // Turning the switch off again tells only the address that is never admitted, once more. The
    // others are not told anything new.
    ASSERT_TRUE(st->set_tailnet_only(false));
    EXPECT_FALSE(st->tailnet_only());
    for (std::size_t i = 0; i < live.size(); ++i) {
        auto got = drain(live[i].bye);
        // Only an address that is never admitted is told again.
        EXPECT_EQ(got.size(), std::string(cases[i].peer) == "203.0.113.5" ? 1u : 0u)
            << cases[i].peer;
    }
    // Both changes are audited, in order, with their new value.
    auto events = audit_of("tailnet_only");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["on"], true);
    EXPECT_EQ(events[1]["on"], false);
    // The change was saved to the settings file, not only kept in memory.
    EXPECT_EQ(Settings::load(st->paths.settings_file()).tailnet_only, false);
    // A mapped IPv4 tailnet address is admitted with tailnet-only on, matching its kept session
    // above.
    EXPECT_TRUE(admitted(ip("::ffff:100.64.0.1"), true));
}

TEST_F(StateTest, TheRunSwitchForcesTailnetOnly) {
    auto c = config();
    // The run switch forces tailnet-only on, whatever the stored setting says.
    c.tailnet_only = true;
    auto st = make(c);
    auto lan = add_session(*st, "lan", ip("192.168.1.20"));
    auto ts = add_session(*st, "ts", ip("100.70.1.1"));
    // The call still stores and audits false, but the effective value stays on, so the LAN session
    // is kicked and the tailnet one is not.
    ASSERT_TRUE(st->set_tailnet_only(false));
    EXPECT_TRUE(st->tailnet_only());
    EXPECT_EQ(st->settings.lock()->tailnet_only, false);
    EXPECT_EQ(audit_of("tailnet_only").at(0)["on"], false);
    EXPECT_EQ(drain(lan.bye), std::vector{ByeReason::Kicked});
    EXPECT_TRUE(drain(ts.bye).empty());
}

TEST_F(StateTest, UnsetTailnetOnlyFollowsTheAddresses) {
    // With the stored setting unset, the effective value comes from the local addresses: a tailnet
    // address among them turns it on.
    world.set_addrs({ip("127.0.0.1"), ip("100.100.1.2")});
    auto st = make();
    EXPECT_TRUE(st->tailnet_only());
    world.set_addrs({ip("127.0.0.1"), ip("192.168.1.5")});
    // Addresses are read once and cached, so a change shows only after refresh_addrs.
    EXPECT_TRUE(st->tailnet_only()); // not re-read until a refresh
    st->refresh_addrs();
    EXPECT_FALSE(st->tailnet_only());
    // A mapped tailnet IPv4 address, and below an IPv6 address in the tailnet prefix, both turn it
    // on.
    world.set_addrs({ip("::ffff:100.64.0.1")});
    st->refresh_addrs();
    EXPECT_TRUE(st->tailnet_only());
    world.set_addrs({ip("fd7a:115c:a1e0:ab12::1")});
    st->refresh_addrs();
    EXPECT_TRUE(st->tailnet_only());
}

TEST_F(StateTest, AFailedSettingsSaveKeepsTheValueButEndsNothing) {
    auto st = make();
    auto lan = add_session(*st, "lan", ip("192.168.1.20"));
    // Blocking the temporary name makes the settings save fail before the rename, so the old file
    // stays.
    block_saves(st->paths.settings_file());
    auto r = st->set_tailnet_only(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::HostError::Kind::Io);
    // The new value is kept in memory, but a failed save sends no kicks and writes no audit
    // record. The caller gets the Io error.
    EXPECT_TRUE(st->tailnet_only()); // in memory, so later admissions follow it
    EXPECT_TRUE(drain(lan.bye).empty());
    EXPECT_TRUE(audit_of("tailnet_only").empty());

    // The keep-awake policy works the same way: the save fails, yet the in-memory pair takes the
    // new values.
    auto k = st->set_keep_awake_policy(false, true);
    ASSERT_FALSE(k);
    EXPECT_EQ(st->keep_awake_policy(), (std::pair{false, true}));
    // Removes the blocker so later saves in this test's home can succeed.
    unblock_saves(st->paths.settings_file());
}

TEST_F(StateTest, KeepAwakePolicy) {
    auto st = make();
    // Unset settings read as keep awake on and keep awake on battery off.
    EXPECT_EQ(st->keep_awake_policy(), (std::pair{true, false}));
    ASSERT_TRUE(st->set_keep_awake_policy(false, true));
    EXPECT_EQ(st->keep_awake_policy(), (std::pair{false, true}));
    // Both values were written to the settings file.
    auto stored = Settings::load(st->paths.settings_file());
    EXPECT_EQ(stored.keep_awake, false);
    EXPECT_EQ(stored.keep_awake_on_battery, true);
}

// ---- devices ----

TEST_F(StateTest, RevokeEndsTheDevicesSessionsAndForgetsItsReplayCache) {
    auto st = make();
    auto gone = add_device(*st, "dev-1");
    add_device(*st, "dev-2");
    auto a = add_session(*st, "a", ip("127.0.0.1"), "dev-1");
    auto b = add_session(*st, "b", ip("100.70.1.1"), "dev-1");
    auto other = add_session(*st, "c", ip("100.70.1.2"), "dev-2");
    // The first check for a device and value passes. Repeating it is refused as a replay.
    EXPECT_TRUE(st->check_unlock_replay("dev-1", 1000, 1000));
    EXPECT_FALSE(st->check_unlock_replay("dev-1", 1000, 1000));

    // Revoke returns the removed device and offers Revoked to every session of that device only.
    auto r = st->revoke("dev-1");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, gone);
    EXPECT_EQ(drain(a.bye), std::vector{ByeReason::Revoked});
    EXPECT_EQ(drain(b.bye), std::vector{ByeReason::Revoked});
    EXPECT_TRUE(drain(other.bye).empty());
    EXPECT_FALSE(st->device("dev-1"));
    // Revoking dropped the device's replay cache, so the same value passes again.
    EXPECT_TRUE(st->check_unlock_replay("dev-1", 1000, 1000)); // a fresh cache
    auto ev = audit_of("revoke");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["device_id"], "dev-1");
    EXPECT_EQ(ev[0]["device_name"], "Phone dev-1");

    // An unknown id is a not-found error and leaves no audit record.
    auto unknown = st->revoke("nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "not found: device nope");
    EXPECT_EQ(audit_of("revoke").size(), 1u);
}

TEST_F(StateTest, SetPermsReachesLiveSessionsAtOnce) {
    auto st = make();
    add_device(*st, "dev-1");
    auto s = add_session(*st, "a", ip("127.0.0.1"), "dev-1");
    auto other = add_session(*st, "b", ip("127.0.0.1"), "dev-2");
    // The added and removed permissions are passed as arrays. Each call below applies both lists
    // together.
    const Perm remove[] = {Perm::Control};
    const Perm add[] = {Perm::Clipboard};
    // The result is the updated device: View stays, Control is removed and Clipboard is added.
    auto r = st->set_perms("dev-1", add, remove);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->perms, (PermSet{Perm::View, Perm::Clipboard}));
    // The live session shares the permission object, so it sees the change without reconnecting.
    EXPECT_FALSE(s.perms->contains(Perm::Control)); // the next control request is refused
    EXPECT_TRUE(s.perms->contains(Perm::Clipboard));
    // A session of another device keeps its own set. Here dev-2 is not even in the store.
    EXPECT_EQ(other.perms->get(), (PermSet{Perm::View, Perm::Control}));
    auto ev = audit_of("perm_change");
    ASSERT_EQ(ev.size(), 1u);
    // The audit record lists the device's new permissions by name, in the order view, clipboard.
    EXPECT_EQ(ev[0]["perms"], (nlohmann::json{"view", "clipboard"}));

    auto unknown = st->set_perms("nope", add, remove);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "not found: device nope");
}

// A revoke or permission change that cannot be saved is not made: the store, the file, the live
// sessions and the audit log stay as they were, and the error is returned.
TEST_F(StateTest, FailedDeviceSavesChangeNothing) {
    auto st = make();
    add_device(*st, "dev-1");
    auto s = add_session(*st, "a", ip("127.0.0.1"), "dev-1");
    const auto before = st->device_list();
    const auto on_disk = slurp(st->paths.devices_file());
    // Records a replay before the failure, so the check at the end can show the cache survived.
    ASSERT_TRUE(st->check_unlock_replay("dev-1", 5, 5));
    // Every devices save now fails before its rename, leaving the file as it was.
    block_saves(st->paths.devices_file());

    auto revoked = st->revoke("dev-1");
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().kind(), error::HostError::Kind::Io);
    const Perm remove[] = {Perm::Control};
    // An empty add list. Only the removal of Control is tried.
    auto changed = st->set_perms("dev-1", {}, remove);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind(), error::HostError::Kind::Io);

    // The store, the file, the live session's queue and permissions, the replay cache and the
    // audit log are all unchanged.
    EXPECT_EQ(st->device_list(), before);
    EXPECT_EQ(slurp(st->paths.devices_file()), on_disk);
    EXPECT_TRUE(drain(s.bye).empty());
    EXPECT_TRUE(s.perms->contains(Perm::Control));
    EXPECT_FALSE(st->check_unlock_replay("dev-1", 5, 5)); // the replay cache was kept
    EXPECT_TRUE(audit_of("revoke").empty());
    EXPECT_TRUE(audit_of("perm_change").empty());
    unblock_saves(st->paths.devices_file());
}

TEST_F(StateTest, UnlockReplayIsPerDevice) {
    auto st = make();
    // The second call repeats "a" with the value 100 and is refused. The same value for device "b"
    // passes.
    EXPECT_TRUE(st->check_unlock_replay("a", 100, 100));
    EXPECT_FALSE(st->check_unlock_replay("a", 100, 101));
    EXPECT_TRUE(st->check_unlock_replay("b", 100, 101));
}

// ---- displays ----

TEST_F(StateTest, Displays) {
    using quillmar_media::display::DisplayInfo;
    using Wire = quillmar_proto::messages::common::DisplayInfo;
    {
        auto c = config();
        // A synthetic state reports one fixed 2560x1440 display even when listing fails.
        c.synthetic = true;
        // This error stays in the fixture's World, so the state made below also fails to list.
        world.displays = quillmar_base::err(quillmar_media::error::MediaError::no_displays());
        auto st = make(c);
        EXPECT_EQ(st->displays(), (std::vector<Wire>{Wire{1, "Synthetic", 2560, 1440, 1.0, true}}));
    }
    auto st = make();
    quillmar_base::log::CaptureSink logs;
    // A failed listing gives an empty list and one warning that carries the error.
    EXPECT_TRUE(st->displays().empty());
    auto warn = logs.find("could not list displays", "quillmar_host::state");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].field("error"), nullptr);

    // Each source entry maps to the wire form, with the id moved to the front and the scale moved
    // after the size. The bytes between "Display" and " 7" are dropped from the wire name.
    world.displays = std::vector<DisplayInfo>{
        {"Built-in Display", 2.0, 1, 3024, 1964, true},
        {"Display\xe2\x80\xae 7", 1.0, 7, 1920, 1080, false},
    };
    EXPECT_EQ(st->displays(), (std::vector<Wire>{{1, "Built-in Display", 3024, 1964, 2.0, true},
                                                 {7, "Display 7", 1920, 1080, 1.0, false}}));
}

TEST_F(StateTest, TheDefaultDisplayListIsTheSystemsOwn) {
    using Wire = quillmar_proto::messages::common::DisplayInfo;
    auto& desktop = quillmar_platform::coregraphics::virtual_desktop();
    desktop.reset();
    auto seams = world.seams();
    // With no list_displays seam, the state falls back to the platform's display list, here the
    // test's virtual desktop.
    seams.list_displays = nullptr;
    auto st = AppState::create(config(), Paths::under_home(home.path()),
                               std::make_shared<NullBackend>(), std::move(seams));
    ASSERT_TRUE(st) << st.error().to_string();
    // A reset virtual desktop has one 1920x1080 display at scale 1.0, named "Display 1".
    EXPECT_EQ((*st)->displays(), (std::vector<Wire>{{1, "Display 1", 1920, 1080, 1.0, true}}));
    // Display bounds are scaled by the factor: 1512 x 2.0 = 3024 and 982 x 2.0 = 1964 pixels.
    desktop.set_displays({{4, {{0, 0}, {1512, 982}}, 2.0, true}});
    EXPECT_EQ((*st)->displays(),
              (std::vector<Wire>{{4, "Built-in Display", 3024, 1964, 2.0, true}}));
    // The virtual desktop is shared by every test, so it is reset for the ones that follow.
    desktop.reset();
}

// ---- the session registry ----

TEST_F(StateTest, ByeQueueHoldsTwoAndLosesTheRest) {
    auto st = make();
    auto s = add_session(*st, "s1", ip("127.0.0.1"));
    EXPECT_TRUE(st->kick("s1"));
    EXPECT_TRUE(st->kick("s1"));
    // The queue holds two reasons. The third kick is lost, but it still returns true and is still
    // audited.
    EXPECT_TRUE(st->kick("s1"));        // lost, still audited
    // quit_sessions counts every registered session, even one whose HostQuit does not fit in its
    // queue.
    EXPECT_EQ(st->quit_sessions(), 1u); // lost too, still counted
    EXPECT_EQ(drain(s.bye), (std::vector{ByeReason::Kicked, ByeReason::Kicked}));
    EXPECT_EQ(audit_of("kick").size(), 3u);
    EXPECT_EQ(audit_of("kick")[0]["session"], "s1");

    // An unknown id returns false and writes no audit record.
    EXPECT_FALSE(st->kick("unknown"));
    EXPECT_EQ(audit_of("kick").size(), 3u);

    // An offer to a session whose loop is gone is lost silently.
    s.bye = {};
    EXPECT_TRUE(st->kick("s1"));
    EXPECT_EQ(st->quit_sessions(), 1u);
}

TEST_F(StateTest, RegisterReplaceRemoveAndList) {
    auto st = make();
    auto first = add_session(*st, "x", ip("127.0.0.1"), "dev-1", 2000);
    // Rows come out with the earlier Unix start first, although "y" was registered second.
    auto older = add_session(*st, "y", ip("127.0.0.1"), "dev-2", 1000);
    // secs counts whole seconds since registration on the monotonic clock: 90.5 s shows as 90.
    world.advance(90500ms);
    auto rows = st->sessions();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (SessionView{"y", "dev-2", "Phone", 1000, 90, ip("127.0.0.1")}));
    EXPECT_EQ(rows[1].id, "x");

    // The same id again replaces the entry; the old bye sender goes with it.
    auto second = add_session(*st, "x", ip("100.70.1.1"), "dev-3", 3000);
    EXPECT_EQ(st->sessions().size(), 2u);
    EXPECT_EQ(first.bye.try_recv().error(), mpsc::TryRecvError::Closed);
    EXPECT_TRUE(st->kick("x"));
    EXPECT_EQ(drain(second.bye), std::vector{ByeReason::Kicked});

    // A session whose start lies after the clock reading has run 0 s.
    SessionEntry future{"z", "d", "Phone", st->now() + 5s, nullptr, {}, 4000, ip("::1")};
    st->register_session(std::move(future));
    EXPECT_EQ(st->sessions().back().secs, 0u);

    // Removing an unknown id does nothing. "y" and "z" remain.
    st->remove_session("x");
    st->remove_session("nope");
    EXPECT_EQ(st->session_count(), 2u);
    // Removing an entry drops its sender, so its receiver reports Closed.
    EXPECT_EQ(second.bye.try_recv().error(), mpsc::TryRecvError::Closed);
}

TEST_F(StateTest, NoFifthLiveSession) {
    auto st = make();
    std::vector<sessions::ByeReceiver> keep;
    for (int i = 0; i < 5; ++i) {
        auto [tx, rx] = sessions::bye_queue();
        // try_register_session refuses a fifth live session. The plain register_session is used
        // elsewhere.
        bool ok = st->try_register_session(SessionEntry{"s" + std::to_string(i), "d", "P",
                                                        st->now(), nullptr, std::move(tx),
                                                        st->now_unix(), ip("127.0.0.1")});
        EXPECT_EQ(ok, i < 4) << i;
        keep.push_back(std::move(rx));
    }
    EXPECT_EQ(st->session_count(), 4u);
    // Removing one session frees a place, so a new registration succeeds.
    st->remove_session("s0");
    auto [tx, rx] = sessions::bye_queue();
    EXPECT_TRUE(st->try_register_session(
        SessionEntry{"s9", "d", "P", st->now(), nullptr, std::move(tx), 0, ip("::1")}));
}

// The host's end: once the sessions are told that the host quits, no handshake registers a new
// one; a session that ends in time records its own end, and one still registered at the host's
// deadline has it recorded for it (with its time since registration), exactly once either way.
TEST_F(StateTest, EverySessionEndIsRecordedOnceAtTheHostsEnd) {
    auto st = make();
    auto quick = add_session(*st, "quick", ip("127.0.0.1"), "dev-1");
    auto slow = add_session(*st, "slow", ip("127.0.0.1"), "dev-2");
    world.advance(3500ms);
    // Counts both sessions, offers them HostQuit, and from then on refuses every registration.
    EXPECT_EQ(st->quit_sessions(), 2u);
    EXPECT_EQ(drain(slow.bye), std::vector{ByeReason::HostQuit});
    auto [tx, rx] = sessions::bye_queue();
    EXPECT_FALSE(st->try_register_session(
        SessionEntry{"late", "dev-3", "P", st->now(), nullptr, std::move(tx), 0, ip("::1")}));

    // end_session writes the session's own end and removes it from the registry.
    st->end_session(audit::SessionEnd{"quick", "dev-1", "host_quit", 3});
    // Writes host_quit ends for the sessions still registered, with their seconds since
    // registration (3.5 s gives 3), removes them, and returns how many.
    EXPECT_EQ(st->end_sessions_left("host_quit"), 1u);
    EXPECT_EQ(st->session_count(), 0u);
    // The slow session ends after all: its end is on record already.
    st->end_session(audit::SessionEnd{"slow", "dev-2", "closed", 9});
    EXPECT_EQ(st->end_sessions_left("host_quit"), 0u);

    auto ends = audit_of("session_end");
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0]["session"], "quick");
    EXPECT_EQ(ends[1]["session"], "slow");
    EXPECT_EQ(ends[1]["device_id"], "dev-2");
    EXPECT_EQ(ends[1]["reason"], "host_quit");
    EXPECT_EQ(ends[1]["secs"], 3);
}

// Handshakes racing for the last place: never more than four live sessions.
TEST_F(StateTest, RacingRegistrationsNeverExceedTheLimit) {
    auto st = make();
    // In each of 20 rounds, eight threads race for the four places, so exactly four must win.
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> admitted_n{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                auto [tx, rx] = sessions::bye_queue();
                if (st->try_register_session(SessionEntry{fmt::format("r{}-{}", round, t), "d", "P",
                                                          st->now(), nullptr, std::move(tx), 0,
                                                          ip("127.0.0.1")}))
                    ++admitted_n;
            });
        }
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(admitted_n.load(), 4);
        EXPECT_EQ(st->session_count(), 4u);
        // Empties the registry so the next round races for four places again.
        for (const auto& row : st->sessions())
            st->remove_session(row.id);
    }
}

TEST_F(StateTest, KillAllPausesEverything) {
    auto st = make();
    ASSERT_TRUE(st->open_pairing());
    // add returns a pair whose second member receives the approval's decision.
    auto pending = st->approvals.lock()->add("123456", "Phone", "ios", ip("127.0.0.1"), st->now());
    ASSERT_TRUE(pending);
    // kill_all returns the number of sessions it told, pauses the host, closes the pairing window,
    // and denies each pending approval with source Paused.
    EXPECT_EQ(st->kill_all(), 0u);
    EXPECT_TRUE(st->paused.load());
    EXPECT_FALSE(st->pairing_window.lock()->is_open());
    EXPECT_TRUE(st->approvals.lock()->pending().empty());
    auto d = pending->second.try_recv();
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (pairing::Decision{false, pairing::DecisionSource::Paused}));
    auto ev = audit_of("kill_all");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["sessions"], 0);

    auto a = add_session(*st, "a", ip("127.0.0.1"));
    auto b = add_session(*st, "b", ip("100.70.1.1"));
    // With two sessions, both get Kicked but stay listed until their loops remove them.
    EXPECT_EQ(st->kill_all(), 2u);
    EXPECT_EQ(drain(a.bye), std::vector{ByeReason::Kicked});
    EXPECT_EQ(drain(b.bye), std::vector{ByeReason::Kicked});
    EXPECT_EQ(st->sessions().size(), 2u); // listed until their loops remove them
    // quit_sessions still counts the kicked sessions. Their HostQuit arrives after the Kicked
    // drained above.
    EXPECT_EQ(st->quit_sessions(), 2u);
    EXPECT_EQ(drain(a.bye), std::vector{ByeReason::HostQuit});
}

// ---- pairing ----

TEST_F(StateTest, PairableUntilThreeHundredSeconds) {
    auto st = make();
    EXPECT_FALSE(st->pairable());
    ASSERT_TRUE(st->open_pairing());
    // Advances add up: 0 + 299 s + 999 ms is 299.999 s, still open. One more millisecond reaches
    // 300 s, which closes and wipes the window.
    struct Step {
        std::chrono::milliseconds advance;
        bool pairable;
        bool open_after;
    } steps[] = {
        {0ms, true, true},   {299s, true, true}, {999ms, true, true}, // 299.999 s
        {1ms, false, false},                                          // 300 s: closed and wiped
        {10s, false, false},
    };
    for (const auto& s : steps) {
        world.advance(s.advance);
        EXPECT_EQ(st->pairable(), s.pairable) << s.advance.count();
        EXPECT_EQ(st->pairing_window.lock()->is_open(), s.open_after) << s.advance.count();
    }
}

TEST_F(StateTest, PausedRefusesPairingWithoutTouchingTheWindow) {
    auto st = make();
    auto first = st->open_pairing();
    ASSERT_TRUE(first);
    // While paused, opening is refused and pairable is false, but the window opened before keeps
    // its secret and expiry.
    st->paused.store(true);
    auto refused = st->open_pairing();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "invalid: pairing is paused (resume from the tray or `quillmar-host resume`)");
    EXPECT_FALSE(st->pairable());
    {
        auto w = st->pairing_window.lock();
        ASSERT_TRUE(w->is_open());
        EXPECT_EQ(w->secret()->bytes()[0], first->secret.span()[0]);
        EXPECT_EQ(w->exp(), first->exp);
    }
    // The refused open writes no second audit record.
    EXPECT_EQ(audit_of("pair_window_open").size(), 1u);
    st->paused.store(false);
    EXPECT_TRUE(st->pairable());
    // Closing an already closed window is accepted.
    st->close_pairing();
    EXPECT_FALSE(st->pairable());
    st->close_pairing();
}

TEST_F(StateTest, OpenPairingPicksAddressesAndTheDnsName) {
    // Each case lists the local addresses, the stored tailnet-only setting, the configured DNS
    // name and the offer it should produce.
    struct Case {
        const char* what;
        std::vector<const char*> addrs;
        std::optional<bool> tailnet_only; // the stored setting
        std::optional<std::string> dns;   // the configured DNS name
        std::optional<const char*> ts_ip, lan_ip;
        std::optional<std::string> want_dns;
    } cases[] = {
        {"tailnet and LAN",
         {"127.0.0.1", "192.168.1.5", "100.101.1.1"},
         false,
         {},
         "100.101.1.1",
         "192.168.1.5",
         {}},
        {"tailnet-only drops the LAN address",
         {"192.168.1.5", "100.101.1.1"},
         true,
         {},
         "100.101.1.1",
         {},
         {}},
        {"first of each, in list order",
         {"10.0.0.2", "100.64.0.9", "172.16.4.4", "100.65.0.1"},
         false,
         {},
         "100.64.0.9",
         "10.0.0.2",
         {}},
        {"IPv6 and mapped addresses are not picked",
         {"fd7a:115c:a1e0::1", "::ffff:100.64.0.1", "::ffff:192.168.0.1", "fe80::1"},
         false,
         {},
         {},
         {},
         "jane-s-mac-mini.local"},
        {"nothing to pick: the .local name",
         {"127.0.0.1", "::1", "8.8.8.8"},
         false,
         {},
         {},
         {},
         "jane-s-mac-mini.local"},
        {"tailnet-only with only a LAN address",
         {"192.168.1.5"},
         true,
         {},
         {},
         {},
         "jane-s-mac-mini.local"},
        {"a configured name always",
         {"100.101.1.1"},
         false,
         "mac.tail1234.ts.net",
         "100.101.1.1",
         {},
         "mac.tail1234.ts.net"},
    };
    for (const auto& c : cases) {
        std::vector<IpAddr> addrs;
        for (auto a : c.addrs)
            addrs.push_back(ip(a));
        // The state is created with a different list, and open_pairing is expected to refresh the
        // addresses first.
        world.set_addrs({ip("127.0.0.1")}); // replaced by the refresh inside open_pairing
        auto cfg = config();
        cfg.dns = c.dns;
        // Each case gets a fresh home, so no identity, setting or audit record carries over.
        TempDir fresh;
        auto made = AppState::create(cfg, Paths::under_home(fresh.path()),
                                     std::make_shared<NullBackend>(), world.seams());
        ASSERT_TRUE(made) << c.what;
        auto st = *made;
        // The stored setting is changed in memory only, just before opening.
        st->settings.lock()->tailnet_only = c.tailnet_only;
        world.set_addrs(addrs);
        // Takes the first tailnet and the first LAN IPv4 address in list order, drops the LAN one
        // under tailnet-only, and never picks IPv6 or mapped addresses. A configured DNS name is
        // always used. Without one, the .local name from the host name is used only when no
        // address was picked.
        auto uri = st->open_pairing();
        ASSERT_TRUE(uri) << c.what;
        EXPECT_EQ(uri->ts_ip, c.ts_ip ? std::optional(ip(*c.ts_ip)) : std::nullopt) << c.what;
        EXPECT_EQ(uri->lan_ip, c.lan_ip ? std::optional(ip(*c.lan_ip)) : std::nullopt) << c.what;
        EXPECT_EQ(uri->dns, c.want_dns) << c.what;
        EXPECT_EQ(st->local_addrs(), addrs) << c.what; // refreshed first
    }
}

TEST_F(StateTest, OpenPairingFillsTheOffer) {
    auto st = make();
    // The offer carries the port the state holds now, not the one configured.
    st->port.store(51000); // the bound port, not the configured one
    auto uri = st->open_pairing();
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->name, "Jane's Mac mini");
    EXPECT_EQ(uri->host_id, st->identity.host_id);
    EXPECT_EQ(uri->port, 51000);
    // The offer expires 300 s after now on the Unix clock, while the window expires 300 s after
    // now on the monotonic clock.
    EXPECT_EQ(uri->exp, world.unix + 300);
    EXPECT_EQ(uri->secret.size(), 32u);
    // Both fingerprints are SHA-256 digests: one of the identity's public key, one of the TLS
    // certificate in DER form.
    EXPECT_EQ(uri->fp, quillmar_proto::crypto::sha256(st->identity.identity.public_key()));
    EXPECT_EQ(uri->cert, quillmar_proto::crypto::sha256(st->identity.tls.cert_der));
    {
        auto w = st->pairing_window.lock();
        EXPECT_EQ(w->expires(), world.mono + 300s);
        EXPECT_TRUE(std::equal(uri->secret.span().begin(), uri->secret.span().end(),
                               w->secret()->bytes().begin()));
    }
    auto ev = audit_of("pair_window_open");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["exp"], world.unix + 300);

    // Opening again replaces the secret.
    auto again = st->open_pairing();
    ASSERT_TRUE(again);
    // Opening again makes a new secret.
    EXPECT_NE(again->secret.view(), uri->secret.view());
}

// ---- many threads at once ----

TEST_F(StateTest, ConcurrentOperationsStress) {
    auto st = make();
    for (int d = 0; d < 4; ++d)
        add_device(*st, "dev-" + std::to_string(d));
    constexpr int THREADS = 8, ROUNDS = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Seeding each thread with its index makes its own choices repeatable, though the
            // interleaving of threads is not.
            std::mt19937 rng{unsigned(t)};
            std::vector<Live> mine;
            const char* peers[] = {"127.0.0.1", "100.70.1.1", "192.168.1.20", "fe80::1"};
            for (int i = 0; i < ROUNDS; ++i) {
                const std::string dev = "dev-" + std::to_string(rng() % 4);
                // One of twelve operations each round. Two of them add a session, so sessions
                // build up while others are kicked, removed or re-permissioned.
                switch (rng() % 12) {
                case 0:
                case 1:
                    mine.push_back(
                        add_session(*st, fmt::format("t{}-{}", t, i), ip(peers[rng() % 4]), dev));
                    break;
                case 2:
                    if (!mine.empty()) {
                        st->remove_session(mine.back().id);
                        mine.pop_back();
                    }
                    break;
                case 3:
                    if (!mine.empty()) st->kick(mine[rng() % mine.size()].id);
                    break;
                case 4:
                    // kill_all pauses the host, so the thread unpauses at once to keep the other
                    // operations running.
                    if (rng() % 4 == 0) st->kill_all();
                    st->paused.store(false);
                    break;
                case 5: {
                    const Perm perm[] = {Perm::Clipboard};
                    if (rng() % 2)
                        (void)st->set_perms(dev, perm, {});
                    else
                        (void)st->set_perms(dev, {}, perm);
                    break;
                }
                case 6:
                    (void)st->set_tailnet_only(rng() % 2);
                    break;
                case 7:
                    world.set_addrs(rng() % 2 ? std::vector{ip("100.64.1.1")}
                                              : std::vector{ip("192.168.0.3")});
                    st->refresh_addrs();
                    break;
                case 8:
                    (void)st->tailnet_only();
                    break;
                case 9:
                    (void)st->sessions();
                    break;
                case 10:
                    for (auto& l : mine) {
                        drain(l.bye);
                        (void)l.perms->contains(Perm::Clipboard);
                    }
                    break;
                case 11:
                    (void)st->pairable();
                    (void)st->check_unlock_replay(dev, i, i);
                    break;
                }
            }
            // Each thread removes the sessions it added, so the registry ends empty.
            for (auto& l : mine)
                st->remove_session(l.id);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(st->session_count(), 0u);
    // Every device's live permission set agrees with the store after the dust settles.
    auto probe = add_session(*st, "probe", ip("127.0.0.1"), "dev-0");
    // No step here grants Power, so removing it leaves the set as it was but still pushes it to
    // the live sessions.
    const Perm none[] = {Perm::Power};
    auto d = st->set_perms("dev-0", {}, none);
    ASSERT_TRUE(d);
    EXPECT_EQ(probe.perms->get(), d->perms);
}

// The agent writes a refusal count once its minute is over, with no further refusal to bring it
// out, and stops with the shutdown flag, before "agent_stop" can be written.
TEST_F(StateTest, TheAgentWritesACountOnceItsMinuteIsOver) {
    auto st = make();
    quillmar_base::sync::Runtime rt{2};
    // Runs the agent on a two-thread runtime until the shutdown flag is set.
    auto task = quillmar_base::sync::spawn(rt.executor(), agent::close_audit_windows(st, 10ms));
    const auto peer = ip("192.168.1.77");
    // Three refusals from one peer inside the repeat window: the first is written at once, and the
    // other two are only counted.
    for (int i = 0; i < 3; ++i)
        st->audit.record_refusal(
            audit::PairRequest{peer, "Flood"},
            audit::PairDenied{peer, "Flood", "not_pairable", std::string(audit::VIA_NONE)},
            st->now());
    st->audit.record_failure({audit::AuthFail{peer, "bad_credentials"}}, true, st->now());
    ASSERT_EQ(audit_of("pair_denied").size(), 1u);

    // A full repeat window later, the agent writes the counts with no new refusal needed.
    world.advance(audit::REPEAT_WINDOW);
    ASSERT_TRUE(test_support::eventually([&] { return audit_events().size() == 4; }));
    // Two repeats, being the refusals after the first.
    EXPECT_EQ(audit_of("pair_denied").back()["repeats"], 2);
    EXPECT_EQ(audit_of("auth_fail").back()["untracked"], 1);

    // The shutdown flag ends the task within 5 s. Then agent_stop is the last record, so the agent
    // wrote nothing after it stopped.
    st->shutdown.send(true);
    EXPECT_TRUE(task.join_blocking_for(5s));
    st->audit.record(audit::AgentStop{});
    EXPECT_EQ(audit_events().back()["ev"], "agent_stop");
    EXPECT_EQ(audit_events().size(), 5u);
}
