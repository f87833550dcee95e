/*
 * These tests drive a Dispatcher directly through Rig. Each test feeds JSON text on the Ptr, Input
 * or Ctl channel at a chosen instant. It then inspects the returned actions, the
 * RecordingInjector's calls, the FakeBackend's state, the malformed counter and captured logs.
 * They cover per-kind permissions, the two token buckets, input forwarding, malformed drops, and
 * each ctl kind's reply. fit_apps and result() are also checked on their own.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "host/session/dispatch.h"
#include "host/session/replies.h"
#include "host/session/tests/support.h"
#include "input/counters.h"
#include "input/mac.h"
#include "platform/coregraphics.h"
#include "platform/virtual_desktop.h"
#include "proto/limits.h"
#include "proto/messages.h"
#include "proto/replay.h"

using namespace quillmar_host;
using namespace quillmar_host::session_test;
namespace sd = session::dispatch;
namespace dc = quillmar_proto::messages::dc;
namespace h = dc::ctl_host;
using quillmar_proto::messages::common::Perm;
using quillmar_proto::messages::common::PermSet;
using sd::DataChannel;
using state::sessions::SessionPerms;

namespace {

// The unlock test signs for this session id, so it must match the id the dispatcher is built with.
constexpr std::string_view SESSION = "4b9a1f0e-3c55-4f0a-9d7e-2b8e6c1d0a11";
constexpr PermSet ALL{Perm::View, Perm::Control, Perm::Clipboard, Perm::Power, Perm::Unlock};

// The members are declared in the order they are needed, and d comes last. The backend, injector,
// perms, replay cache and signer it uses are therefore built before it. The lambdas it stores
// capture this, so a Rig must not be copied or moved.
struct Rig {
    Instant t0 = Instant{} + 1000h;
    std::int64_t unix = 1'750'000'000;
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>();
    std::shared_ptr<SessionPerms> perms;
    // The dispatcher's replay callback asks this cache. A stamp already seen is not Fresh, so a
    // second unlock with it is refused.
    quillmar_proto::replay::ReplayCache cache{30};
    DeviceSigner signer;
    sd::Dispatcher d;

    // inj lets a test plug in a real injector; otherwise the recording one is used. The wall clock
    // reads the unix member, so signatures and stamps line up with it.
    explicit Rig(PermSet p = ALL, std::shared_ptr<Injector> inj = nullptr)
        : perms(std::make_shared<SessionPerms>(p)),
          d(sd::Dispatcher::Init{signer.key(), std::string(SESSION), "dev-1", backend,
                                 inj ? inj : std::static_pointer_cast<Injector>(injector), perms,
                                 [this](std::string_view, std::int64_t ts, std::int64_t now) {
                                     return cache.check_and_insert(ts, now) ==
                                            quillmar_proto::replay::ReplayVerdict::Fresh;
                                 },
                                 1, nullptr, [this] { return unix; }},
            t0) {}

    std::vector<sd::Action> ptr(std::string_view text, Instant at = {}) {
        // A default Instant means t0, so calls without a time all land at the same instant and no
        // bucket refills between them.
        return d.handle(DataChannel::Ptr, text, at == Instant{} ? t0 : at);
    }
    std::vector<sd::Action> input(std::string_view text, Instant at = {}) {
        return d.handle(DataChannel::Input, text, at == Instant{} ? t0 : at);
    }
    std::vector<sd::Action> ctl(std::string_view text, Instant at = {}) {
        return d.handle(DataChannel::Ctl, text, at == Instant{} ? t0 : at);
    }
    // The message is serialized first, so typed messages take the same text path as hand-written
    // ones.
    std::vector<sd::Action> ctl(const dc::CtlClientMsg& m, Instant at = {}) {
        return ctl(quillmar_proto::messages::write_ctl_client(m), at);
    }
};

// The one message a list of actions sends, as its JSON text; "" when the list is not one Send.
std::string sent(const std::vector<sd::Action>& actions) {
    if (actions.size() != 1) return "";
    auto* s = std::get_if<sd::action::Send>(&actions[0]);
    return s ? dc::write_ctl_host(s->message) : "";
}

// The order must match the rows in the permission test, which pairs each kind with its permission
// by index.
std::vector<dc::CtlClientMsg> every_ctl_kind() {
    namespace c = dc::ctl_client;
    return {c::Clip{"x"},
            c::ClipGet{},
            c::Apps{},
            c::Launch{"com.example.app"},
            c::Power{quillmar_proto::messages::common::PowerAction::Lock},
            c::Unlock{1'750'000'000, "AAAA"},
            c::SetStream{},
            c::Keyframe{},
            c::Shortcut{quillmar_proto::messages::common::Shortcut::Spotlight}};
}

} // namespace

// Each ctl kind is tried with each single permission removed. Only removing its own permission may
// produce its "denied" reply.
TEST(DispatchPermissions, EachCtlKindNeedsItsPermissionEveryTime) {
    struct Row {
        std::string of;
        Perm perm;
    } rows[] = {
        {"clip", Perm::Clipboard}, {"clipGet", Perm::Clipboard}, {"apps", Perm::Control},
        {"launch", Perm::Control}, {"power", Perm::Power},       {"unlock", Perm::Unlock},
        {"setStream", Perm::View}, {"keyframe", Perm::View},     {"shortcut", Perm::Control}};
    auto kinds = every_ctl_kind();
    ASSERT_EQ(kinds.size(), std::size(rows));
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        for (auto missing : quillmar_proto::messages::common::ALL_PERMS) {
            PermSet p = ALL;
            p.erase(missing);
            Rig r(p);
            const std::string expect =
                fmt::format(R"({{"t":"denied","of":"{}","perm":"{}"}})", rows[i].of,
                            quillmar_proto::messages::common::wire_name(rows[i].perm));
            if (missing == rows[i].perm) {
                // Refused every time, and the bucket is not charged: 50 refusals, then the
                // permission comes back and the request is served at once.
                for (int n = 0; n < 50; ++n)
                    ASSERT_EQ(sent(r.ctl(kinds[i])), expect) << rows[i].of;
                r.perms->set(ALL);
                auto served = r.ctl(kinds[i]);
                // A served kind either returns an action or, as with shortcut, makes one injector
                // call with no action.
                EXPECT_TRUE(!served.empty() || r.injector->calls().size() == 1) << rows[i].of;
                EXPECT_NE(sent(served), expect) << rows[i].of;
            } else {
                EXPECT_NE(sent(r.ctl(kinds[i])), expect)
                    << rows[i].of << " without " << wire_name(missing);
            }
            // Among these kinds, only shortcut reaches the injector.
            EXPECT_TRUE(r.injector->calls().empty() || rows[i].of == "shortcut");
        }
    }
    // A "t" no one knows needs no permission, gets no reply and still costs a token.
    Rig r(PermSet{});
    // Forty unknown messages use up the 40-token ctl bucket at t0. The keyframe after the grant
    // therefore gets nothing, although it no longer lacks permission.
    for (int n = 0; n < 40; ++n)
        EXPECT_TRUE(r.ctl(R"({"t":"nope"})").empty());
    r.perms->set(ALL);
    EXPECT_TRUE(r.ctl(R"({"t":"keyframe"})").empty());
}

TEST(DispatchPermissions, PointerAndInputWithoutControlAreDeniedOnce) {
    for (auto missing : quillmar_proto::messages::common::ALL_PERMS) {
        PermSet p = ALL;
        p.erase(missing);
        Rig r(p);
        // Without Control, the first pointer or input message is answered with "denied" and later
        // ones get no reply on either channel. Nothing reaches the injector until the grant.
        auto first = r.ptr(R"({"t":"m","x":0.5,"y":0.5})");
        if (missing == Perm::Control) {
            EXPECT_EQ(sent(first), R"({"t":"denied","of":"ptr","perm":"control"})");
            EXPECT_TRUE(r.input(R"({"t":"k","hid":458756,"d":true})").empty());
            EXPECT_TRUE(r.ptr(R"({"t":"m","x":0.5,"y":0.5})").empty());
            EXPECT_TRUE(r.injector->calls().empty());
            // A later grant takes effect at the next message; the "denied" stays spent.
            r.perms->set(ALL);
            EXPECT_TRUE(r.ptr(R"({"t":"m","x":0.5,"y":0.5})").empty());
            EXPECT_EQ(r.injector->calls().size(), 1u);
        } else {
            EXPECT_TRUE(first.empty());
            EXPECT_EQ(r.injector->calls().size(), 1u);
        }
    }
    // One denial covers both channels: the Input message takes it, naming "input", and the pointer
    // message after it is dropped silently.
    Rig r(PermSet{Perm::View});
    EXPECT_EQ(sent(r.input(R"({"t":"ra"})")), R"({"t":"denied","of":"input","perm":"control"})");
    EXPECT_TRUE(r.ptr(R"({"t":"m","x":0.5,"y":0.5})").empty());
}

// The two channels share one bucket. 600 + 401 = 1001 messages at t0 inject 1000. One second
// later, 1001 messages inject 1000 again, so a full second refills the whole bucket.
TEST(DispatchBuckets, PointerAndInputShareOneBucketOf1000) {
    Rig r;
    for (int i = 0; i < 600; ++i)
        r.ptr(R"({"t":"r","dx":1,"dy":0})");
    for (int i = 0; i < 401; ++i)
        r.input(R"({"t":"ra"})");
    EXPECT_EQ(r.injector->calls().size(), 1000u);
    r.injector->clear();
    for (int i = 0; i < 1001; ++i)
        r.ptr(R"({"t":"r","dx":1,"dy":0})", r.t0 + 1s);
    EXPECT_EQ(r.injector->calls().size(), 1000u);
}

// At t0, forty keyframes pass and the 41st is dropped without a reply. After 500 ms at 20 per
// second, 10 tokens are back, so 10 of 20 requests pass.
TEST(DispatchBuckets, CtlBucketOf40RefillsAt20PerSecond) {
    Rig r;
    int keyframes = 0;
    for (int i = 0; i < 41; ++i) {
        auto a = r.ctl(R"({"t":"keyframe"})");
        keyframes += a.size() == 1 && std::holds_alternative<sd::action::Keyframe>(a[0]);
        if (i == 40) EXPECT_TRUE(a.empty());
    }
    EXPECT_EQ(keyframes, 40);
    keyframes = 0;
    for (int i = 0; i < 20; ++i)
        keyframes += r.ctl(R"({"t":"keyframe"})", r.t0 + 500ms).size();
    EXPECT_EQ(keyframes, 10);
}

// Out-of-range buttons are counted as malformed. An unknown "t" or an unknown app-switch op is
// ignored without being counted. The absolute move carries the dispatcher's display, 1.
TEST(DispatchInput, EachMessageReachesTheInjector) {
    struct Case {
        DataChannel ch;
        std::string text;
        std::vector<std::string> calls;
        bool malformed = false; // refused by the sanitiser before the injector is reached
    } cases[] = {
        {DataChannel::Ptr, R"({"t":"m","x":0.25,"y":0.75})", {"move_abs 1 0.25 0.75"}},
        {DataChannel::Ptr, R"({"t":"r","dx":-3.5,"dy":2})", {"move_rel -3.5 2"}},
        {DataChannel::Ptr, R"({"t":"warp"})", {}},
        {DataChannel::Input, R"({"t":"b","b":1,"d":true})", {"button 1 true"}},
        {DataChannel::Input, R"({"t":"b","b":3,"d":true})", {}, true},
        {DataChannel::Input, R"({"t":"c","b":0,"n":2})", {"click 0 2"}},
        {DataChannel::Input, R"({"t":"c","b":4,"n":1})", {}, true},
        {DataChannel::Input,
         R"({"t":"s","dx":0,"dy":-12,"ph":"b","u":"line"})",
         {"scroll 0 -12 b line"}},
        {DataChannel::Input, R"({"t":"k","hid":458756,"d":true,"mods":8})", {"key 458756 true 8"}},
        {DataChannel::Input, R"({"t":"txt","s":"héllo"})", {"type_text héllo"}},
        {DataChannel::Input, R"({"t":"ra"})", {"release_all"}},
        {DataChannel::Input, R"({"t":"as","op":"next"})", {"app_switch next"}},
        {DataChannel::Input, R"({"t":"as","op":"sideways"})", {}},
        {DataChannel::Input, R"({"t":"zz"})", {}},
    };
    for (const auto& c : cases) {
        Rig r;
        // A served input message never returns an action; its only effect is the injector call.
        EXPECT_TRUE(r.d.handle(c.ch, c.text, r.t0).empty()) << c.text;
        EXPECT_EQ(r.injector->calls(), c.calls) << c.text;
        EXPECT_EQ(r.d.malformed(), c.malformed ? 1u : 0u) << c.text;
    }
    // An injector failure is logged and answered with nothing.
    Rig r;
    r.injector->fail(true);
    quillmar_base::log::CaptureSink logs;
    EXPECT_TRUE(r.ptr(R"({"t":"m","x":0.5,"y":0.5})").empty());
    auto lines = logs.find("input message ignored", "quillmar_host::session::dispatch");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].field("error"), "input: system call failed: test failure");
}

// Each bad text is sent on all three channels. The malformed count grows by three per text. Ptr
// and Input both log "input message ignored", while Ctl logs its own line.
TEST(DispatchInput, MalformedAndNonUtf8MessagesAreDroppedAndCounted) {
    Rig r;
    quillmar_base::log::CaptureSink logs;
    const std::string bad[] = {
        "",
        "{",
        "[]",
        R"({"x":1})",
        std::string("{\"t\":\"txt\",\"s\":\"\xff\xfe\"}"),
        std::string("{\"t\":\"m\xc3\",\"x\":0,\"y\":0}"),
        R"({"t":"m","x":0.5,"y":0.5} trailing)",
        std::string(65537, ' '),
    };
    for (const auto& text : bad) {
        EXPECT_TRUE(r.ptr(text).empty());
        EXPECT_TRUE(r.input(text).empty());
        EXPECT_TRUE(r.ctl(text).empty());
    }
    EXPECT_EQ(r.d.malformed(), 3 * std::size(bad));
    EXPECT_TRUE(r.injector->calls().empty());
    EXPECT_EQ(logs.find("input message ignored").size(), 2 * std::size(bad));
    EXPECT_EQ(logs.find("malformed ctl message ignored").size(), std::size(bad));
    // A known kind with a member of the wrong type, and one out of bounds.
    EXPECT_TRUE(r.ptr(R"({"t":"m","x":"left","y":0})").empty());
    EXPECT_EQ(r.d.malformed(), 3 * std::size(bad) + 1);
    EXPECT_TRUE(r.input(fmt::format(R"({{"t":"txt","s":"{}"}})", std::string(5000, 'a'))).empty());
    EXPECT_EQ(r.d.malformed(), 3 * std::size(bad) + 2);
}

// The real macOS injector posts to the coregraphics virtual desktop. x 0.25 maps to 480 of its
// 1920 width and y 0.5 maps to 540 of its 1080 height, within a pixel. Exactly one MouseMoved
// event is added.
TEST(DispatchInput, PointerMoveReachesTheVirtualDesktopThroughARealInjector) {
    namespace cg = quillmar_platform::coregraphics;
    // The shared virtual desktop is reset first, and the event count is compared with a before
    // value, so events from other tests do not count.
    cg::virtual_desktop().reset();
    auto real =
        quillmar_input::mac::new_injector(std::make_shared<quillmar_input::counters::Counts>());
    Rig r(ALL, real);
    const auto before = cg::virtual_desktop().count(cg::EventType::MouseMoved);
    EXPECT_TRUE(r.ptr(R"({"t":"m","x":0.25,"y":0.5})").empty());
    const auto at = cg::virtual_desktop().cursor();
    EXPECT_NEAR(at.x, 1920 * 0.25, 1.0);
    EXPECT_NEAR(at.y, 1080 * 0.5, 1.0);
    EXPECT_EQ(cg::virtual_desktop().count(cg::EventType::MouseMoved), before + 1);
}

TEST(DispatchCtl, ClipboardWriteIsRecordedBeforeTheReply) {
    Rig r;
    auto a = r.ctl(R"({"t":"clip","text":"from the phone"})");
    // The ClipboardSeen action comes before the reply, and count is the fake backend's change
    // count right after the write.
    ASSERT_EQ(a.size(), 2u);
    auto* seen = std::get_if<sd::action::ClipboardSeen>(&a[0]);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->count, 8);
    EXPECT_EQ(dc::write_ctl_host(std::get<sd::action::Send>(a[1]).message),
              R"({"t":"result","of":"clip","ok":true})");
    EXPECT_EQ(r.backend->clipboard, "from the phone");
    // The mark already holds the count: a ticker comparing now finds no host change.
    EXPECT_EQ(r.d.clipboard()->get(), 8);
    // update with the same count returns false, so a watcher polling now would not echo the
    // phone's own text back as a host change.
    EXPECT_FALSE(r.d.clipboard()->update(r.backend->clipboard_change_count()));

    // A failed write is answered with code "failed", and the mark keeps its earlier count of 8.
    r.backend->clipboard_fails = true;
    quillmar_base::log::CaptureSink logs;
    EXPECT_EQ(sent(r.ctl(R"({"t":"clip","text":"x"})")),
              R"({"t":"result","of":"clip","ok":false,"code":"failed"})");
    EXPECT_TRUE(logs.contains("clipboard write failed", "quillmar_host::session::dispatch"));
    EXPECT_EQ(r.d.clipboard()->get(), 8);
}

TEST(DispatchCtl, ClipGetCutsAtACharacterBoundary) {
    // The reply is cut at 31744 bytes, never inside a character. pad is 31743 bytes, so a two-byte
    // character after it would end past the cut and is dropped whole, leaving 31743.
    const std::string pad(31744 - 1, 'a');
    struct Case {
        std::string text;
        std::size_t kept;
    } cases[] = {
        {std::string(40000, 'a'), 31744},
        {std::string(31744, 'a'), 31744},
        {pad + "\xc3\xa9", 31743},                       // 2-byte character across the cut
        {pad + "\xe2\x82\xac", 31743},                   // 3-byte
        {pad + "\xf0\x9f\x98\x80", 31743},               // 4-byte
        {pad.substr(1) + "\xf0\x9f\x98\x80", 31742},     // 4-byte starting 2 before the cut
        {pad.substr(2) + "\xf0\x9f\x98\x80", 31745 - 4}, // 4-byte ending right at the cut
    };
    for (const auto& c : cases) {
        Rig r;
        r.backend->clipboard = c.text;
        auto a = r.ctl(R"({"t":"clipGet"})");
        ASSERT_EQ(a.size(), 1u);
        auto& clip = std::get<h::Clip>(std::get<sd::action::Send>(a[0]).message);
        EXPECT_EQ(clip.text.size(), c.kept);
        EXPECT_EQ(clip.text, c.text.substr(0, c.kept));
    }
    Rig r;
    r.backend->clipboard.reset();
    EXPECT_EQ(sent(r.ctl(R"({"t":"clipGet"})")),
              R"({"t":"result","of":"clipGet","ok":false,"code":"empty"})");
}

// The path of an installed app is not part of the reply; only its id and name are.
TEST(DispatchCtl, AppsAreListedAndTrimmedToTheBudget) {
    Rig r;
    r.backend->running = {{"com.apple.finder", "Finder"}};
    r.backend->installed = {{"com.apple.Safari", "Safari", "/Applications/Safari.app"}};
    EXPECT_EQ(sent(r.ctl(R"({"t":"apps"})")),
              R"({"t":"apps","running":[{"id":"com.apple.finder","name":"Finder"}],)"
              R"("installed":[{"id":"com.apple.Safari","name":"Safari"}]})");
    r.ctl(R"({"t":"apps"})");
    r.ctl(R"({"t":"launch","id":"com.apple.Safari"})");
    // The second listing and the launch reuse the first read, so the disk is read once.
    EXPECT_EQ(r.backend->installed_reads, 1); // read from disk once per stream
}

TEST(FitApps, DropsInstalledFromTheEndThenRunning) {
    // Each entry costs its id, its name and 24 bytes of JSON around them. An id of size - 25 bytes
    // plus a one-byte name makes the entry exactly size bytes.
    auto entry = [](char c, std::size_t size) {
        // id + name + 24 = size
        return AppEntry{std::string(size - 24 - 1, c), std::string(1, c)};
    };
    // A name of `controls` control characters, each written as six bytes (\u0001).
    auto control_named = [](char c, std::size_t controls) {
        return AppEntry{std::string(1, c), std::string(controls, '\x01')};
    };
    using V = std::vector<AppEntry>;
    struct Case {
        V running, installed;
        std::size_t keep_running, keep_installed;
    } cases[] = {
        {{entry('a', 32256)}, {entry('b', 32256)}, 1, 1}, // exactly 64512
        {{entry('a', 32256)}, {entry('b', 32257)}, 1, 0}, // one byte over
        {{entry('a', 30000)}, {entry('b', 20000), entry('c', 20000)}, 1, 1},
        {{entry('a', 40000), entry('b', 30000)}, {entry('c', 100)}, 1, 0}, // running cut last
        {{entry('a', 70000)}, {}, 0, 0},
        {{}, {}, 0, 0},
        // Estimated at about 24000 bytes, written at about 72000: cut by the written length.
        {{control_named('a', 8000), control_named('b', 2000)}, {control_named('c', 2000)}, 2, 0},
        {{control_named('a', 8000), control_named('b', 8000)}, {}, 1, 0},
        {{control_named('a', 11000)}, {control_named('b', 10)}, 0, 0},
    };
    for (const auto& c : cases) {
        auto m = session::replies::fit_apps(c.running, c.installed);
        // The fit is checked against the written length, which is what must stay within
        // MAX_DC_MESSAGE.
        EXPECT_LE(dc::write_ctl_host(m).size(), quillmar_proto::limits::MAX_DC_MESSAGE);
        auto& apps = std::get<h::Apps>(m);
        EXPECT_EQ(apps.running, V(c.running.begin(), c.running.begin() + c.keep_running));
        EXPECT_EQ(apps.installed, V(c.installed.begin(), c.installed.begin() + c.keep_installed));
    }
}

// Both outcomes produce a Launch action for the audit log. Only a failure adds a Send with code
// "not_installed", and only the installed id is launched.
TEST(DispatchCtl, LaunchIsAuditedAndAnsweredOnlyWhenItFails) {
    Rig r;
    r.backend->installed = {{"com.apple.Safari", "Safari", "/Applications/Safari.app"}};
    struct Case {
        std::string id;
        std::string audited_id;
        bool ok;
    } cases[] = {
        {"com.apple.Safari", "com.apple.Safari", true},
        {"com.example.absent", "com.example.absent", false},
    };
    for (const auto& c : cases) {
        auto a = r.ctl(dc::ctl_client::Launch{c.id});
        ASSERT_EQ(a.size(), c.ok ? 1u : 2u) << c.id;
        auto& l = std::get<sd::action::Launch>(a[0]);
        EXPECT_EQ(l.bundle_id, c.audited_id);
        EXPECT_EQ(l.ok, c.ok);
        if (!c.ok)
            EXPECT_EQ(dc::write_ctl_host(std::get<sd::action::Send>(a[1]).message),
                      R"({"t":"result","of":"launch","ok":false,"code":"not_installed"})");
    }
    EXPECT_EQ(r.backend->launched, std::vector<std::string>{"com.apple.Safari"});
    // An id that is not a bundle id never gets this far: the message is malformed.
    for (auto id : {"not a bundle id", "a..b", ""})
        EXPECT_TRUE(r.ctl(dc::ctl_client::Launch{id}).empty()) << id;
    EXPECT_EQ(r.d.malformed(), 3u);
}

TEST(DispatchCtl, PowerUnlockStreamAndShortcut) {
    Rig r;
    auto a = r.ctl(R"({"t":"power","a":"lock"})");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(std::get<sd::action::Power>(a[0]).action,
              quillmar_proto::messages::common::PowerAction::Lock);

    // A stamp 30 seconds old with a valid signature passes. Sending it again fails as a replay,
    // and a fresh signature on a stamp 31 seconds old fails as stale.
    const std::string sig = r.signer.unlock_sig(SESSION, r.unix - 30);
    auto unlock = dc::ctl_client::Unlock{r.unix - 30, sig};
    a = r.ctl(unlock);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<sd::action::Unlock>(a[0]));
    // The same stamp again is a replay.
    EXPECT_EQ(sent(r.ctl(unlock)), R"({"t":"result","of":"unlock","ok":false,"code":"denied"})");
    // Stale by one second.
    EXPECT_EQ(
        sent(r.ctl(dc::ctl_client::Unlock{r.unix - 31, r.signer.unlock_sig(SESSION, r.unix - 31)})),
        R"({"t":"result","of":"unlock","ok":false,"code":"denied"})");

    // fps 0 and maxW 10000 are passed on unclamped, since merge_stream clamps them later. Members
    // the message leaves out stay empty.
    a = r.ctl(R"({"t":"setStream","fps":0,"maxW":10000})");
    ASSERT_EQ(a.size(), 1u);
    auto& s = std::get<sd::action::SetStream>(a[0]);
    EXPECT_FALSE(s.display);
    EXPECT_FALSE(s.kbps);
    EXPECT_TRUE(s.fps && s.max_w);

    // A shortcut goes straight to the injector and returns no action. A failure there is only
    // logged.
    EXPECT_TRUE(r.ctl(R"({"t":"shortcut","k":"spotlight"})").empty());
    EXPECT_EQ(r.injector->calls(), std::vector<std::string>{"shortcut spotlight"});
    r.injector->fail(true);
    quillmar_base::log::CaptureSink logs;
    EXPECT_TRUE(r.ctl(R"({"t":"shortcut","k":"spotlight"})").empty());
    EXPECT_TRUE(logs.contains("shortcut failed", "quillmar_host::session::dispatch"));
}

// ok is true exactly when no code is given; passing a code makes ok false and writes the code.
TEST(DispatchResult, OkExactlyWithoutACode) {
    EXPECT_EQ(dc::write_ctl_host(sd::result("clip")), R"({"t":"result","of":"clip","ok":true})");
    EXPECT_EQ(dc::write_ctl_host(sd::result("power", "failed")),
              R"({"t":"result","of":"power","ok":false,"code":"failed"})");
}
