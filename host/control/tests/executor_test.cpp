/*
 * Runs `execute` against a HostFixture's state and compares whole reply lines as write_response
 * renders them, keys in byte order. Each request kind is covered: status fields, pairing windows
 * and the pause, refused approvals and code-matched denials, the pending list, device edits,
 * failed saves, sessions and kicks, kill-all, the tailnet-only switch and counters. The fixture's
 * clock is advanced by hand, so ages, durations and expiry times come out as exact numbers.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "host/control/executor.h"
#include "host/control/tests/fixture.h"
#include "host/fsutil.h"
#include "host/qr.h"
#include "host/tests/state_support.h"

using namespace quillmar_host;
using namespace quillmar_host::control;
using namespace quillmar_host::control::test;
using quillmar_proto::messages::common::ByeReason;
using quillmar_proto::messages::common::Perm;
using test_support::block_saves;
using test_support::drain;
namespace fs = std::filesystem;

namespace {

class ExecutorTest : public HostFixture {
protected:
    // The reply line the agent would write.
    std::string run(Request r) { return write_response(server::execute(st(), std::move(r))); }

    // The audit file holds one JSON event per line; events are picked out by their "ev" field.
    std::vector<nlohmann::json> audit_of(std::string_view ev) {
        std::vector<nlohmann::json> out;
        std::ifstream in(st().paths.audit_file());
        for (std::string line; std::getline(in, line);) {
            auto e = nlohmann::json::parse(line);
            if (e["ev"] == ev) out.push_back(e);
        }
        return out;
    }
};

} // namespace

TEST_F(ExecutorTest, Status) {
    add_device("d1", "Phone one");
    auto live = add_session("s1", "d1", "100.70.0.2");
    const auto& s = st();
    // Grants depend on the machine running the test, so the expected text takes them from
    // grants_now rather than fixed values.
    const auto g = server::grants_now();
    EXPECT_EQ(run(Request::Status{}),
              fmt::format("{{\"ok\":true,\"data\":{{\"auditLog\":\"{}\",\"backend\":\"test\","
                          "\"devices\":1,\"hostId\":\"{}\",\"name\":\"Jane's Mac\","
                          "\"pairable\":false,\"paused\":false,\"pid\":{},\"port\":47610,"
                          "\"sessions\":1,\"synthetic\":false,\"tailnetOnly\":false,"
                          "\"tcc\":{{\"accessibility\":{},\"postEvents\":{},"
                          "\"screenRecording\":{}}}}}}}\n",
                          s.paths.audit_file().string(), s.identity.host_id, ::getpid(),
                          g.accessibility, g.post_events, g.screen_recording));

    // The bound port, an open window and the pause show at once.
    st().port.store(51000);
    // The stored port and an opened window show up in the next Status without any other step.
    ASSERT_TRUE(st().open_pairing());
    auto open = server::execute(st(), Request::Status{});
    EXPECT_EQ(open.data->at("port"), 51000);
    EXPECT_EQ(open.data->at("pairable"), true);
    st().paused.store(true);
    auto paused = server::execute(st(), Request::Status{});
    // With the host paused, pairable reads false even though the window opened above is still
    // open.
    EXPECT_EQ(paused.data->at("pairable"), false);
    EXPECT_EQ(paused.data->at("paused"), true);
}

TEST_F(ExecutorTest, StatusShowsForcedTailnetOnlyAndSynthetic) {
    // Setting both in the fixture's config shows them in Status without any control request.
    config.tailnet_only = true;
    config.synthetic = true;
    auto r = server::execute(st(), Request::Status{});
    EXPECT_EQ(r.data->at("tailnetOnly"), true);
    EXPECT_EQ(r.data->at("synthetic"), true);
}

TEST_F(ExecutorTest, Pair) {
    auto r = server::execute(st(), Request::Pair{});
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(r.data);
    const auto& d = *r.data;
    EXPECT_EQ(d.size(), 3u);
    // The fixture's clock starts at UNIX_START, so a window opened now expires 300 seconds later.
    EXPECT_EQ(d.at("exp"), UNIX_START + 300);
    const std::string uri = d.at("uri");
    EXPECT_TRUE(uri.starts_with("quillmar://pair?")) << uri;
    // The QR field is exactly the rendering of the URI in the same reply.
    EXPECT_EQ(d.at("qr"), *qr::render_unicode(uri));
    EXPECT_TRUE(st().pairable());
    // keys in byte order on the wire
    const auto line = write_response(r);
    EXPECT_LT(line.find("\"exp\""), line.find("\"qr\""));
    EXPECT_LT(line.find("\"qr\""), line.find("\"uri\""));

    // A second pair replaces the window with a fresh secret.
    auto again = server::execute(st(), Request::Pair{});
    EXPECT_NE(again.data->at("uri"), d.at("uri"));
}

TEST_F(ExecutorTest, PairWhilePausedAndAfterResume) {
    // KillAll with no sessions still pauses the host, so the Pair after it is refused.
    EXPECT_EQ(run(Request::KillAll{}), "{\"ok\":true,\"data\":{\"kicked\":0,\"paused\":true}}\n");
    EXPECT_EQ(run(Request::Pair{}),
              "{\"ok\":false,\"error\":\"invalid: pairing is paused (resume from the tray or "
              "`quillmar-host resume`)\"}\n");
    auto status = server::execute(st(), Request::Status{});
    EXPECT_EQ(status.data->at("pairable"), false);
    EXPECT_EQ(status.data->at("paused"), true);

    EXPECT_EQ(run(Request::Resume{}), "{\"ok\":true,\"data\":{\"paused\":false}}\n");
    EXPECT_FALSE(st().paused.load());
    EXPECT_EQ(audit_of("resume").size(), 1u);
    // Resume only lifts the pause; a new Pair is needed to open a window.
    EXPECT_FALSE(st().pairable()); // the window stays closed
    EXPECT_TRUE(server::execute(st(), Request::Pair{}).ok);
}

TEST_F(ExecutorTest, ClosePairingAndQuit) {
    ASSERT_TRUE(st().open_pairing());
    EXPECT_EQ(run(Request::ClosePairing{}), "{\"ok\":true,\"data\":{}}\n");
    EXPECT_FALSE(st().pairing_window.lock()->is_open());
    EXPECT_EQ(run(Request::ClosePairing{}), "{\"ok\":true,\"data\":{}}\n"); // none open: same

    auto rx = st().shutdown.subscribe();
    EXPECT_EQ(run(Request::Quit{}), "{\"ok\":true,\"data\":{}}\n");
    // Quit sets the shutdown watch to true, which a subscriber sees as a change.
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(st().shutdown.borrow());
}

TEST_F(ExecutorTest, ApproveIsAlwaysRefused) {
    auto waiting = add_pending("123456", "Pixel", "192.168.1.30");
    EXPECT_EQ(run(Request::Approve{"123456"}),
              "{\"ok\":false,\"error\":\"approve pairings in the Quillmar window on this Mac "
              "(type the code shown on the phone, then click Approve)\"}\n");
    EXPECT_EQ(st().approvals.lock()->pending().size(), 1u);
    // The approve attempt leaves the request queued, and its phone receives no decision.
    EXPECT_FALSE(waiting.try_recv());
}

TEST_F(ExecutorTest, DenyMatchesTheTrimmedCodeInConstantTime) {
    auto first = add_pending("123456", "Pixel", "192.168.1.30");
    auto second = add_pending("654321", "iPad", "192.168.1.31");
    auto twin = add_pending("123456", "Twin", "192.168.1.32");

    // Wrong digit, other lengths: nothing changes.
    for (const char* code : {"123457", "12345", "1234567", "", "１２３４５６"})
        EXPECT_EQ(run(Request::Deny{code}),
                  "{\"ok\":false,\"error\":\"no pending pairing with that code\"}\n")
            << code;
    EXPECT_EQ(st().approvals.lock()->pending().size(), 3u);

    // Blanks and line breaks around the code; the older of two requests with the code goes.
    EXPECT_EQ(run(Request::Deny{" \t123456\n"}),
              "{\"ok\":true,\"data\":{\"approved\":false,\"device\":\"Pixel\"}}\n");
    // The denied phone receives a refusal whose source is the command line.
    auto decision = first.try_recv();
    ASSERT_TRUE(decision);
    EXPECT_EQ(*decision, (pairing::Decision{false, pairing::DecisionSource::Cli}));
    // The later request with the same code is untouched until a second deny.
    EXPECT_FALSE(twin.try_recv());
    EXPECT_EQ(st().approvals.lock()->pending().size(), 2u);

    EXPECT_EQ(run(Request::Deny{"123456"}),
              "{\"ok\":true,\"data\":{\"approved\":false,\"device\":\"Twin\"}}\n");
    EXPECT_EQ(st().approvals.lock()->pending().size(), 1u);
}

TEST_F(ExecutorTest, DenyOfARequestWhosePhoneLeftRemovesItButFails) {
    auto kept = add_pending("222222", "Kept", "192.168.1.31");
    { auto gone = add_pending("111111", "Gone", "192.168.1.30"); }
    EXPECT_EQ(st().approvals.lock()->pending().size(), 2u);
    EXPECT_EQ(run(Request::Deny{"111111"}),
              "{\"ok\":false,\"error\":\"no pending pairing with that code\"}\n");
    // The deny removes the abandoned entry but reports failure, since no device name comes back.
    EXPECT_EQ(st().approvals.lock()->pending().size(), 1u);
}

TEST_F(ExecutorTest, Pending) {
    EXPECT_EQ(run(Request::Pending{}), "{\"ok\":true,\"data\":[]}\n");
    auto a = add_pending("123456", "Pixel \"7\"", "192.168.1.30");
    // Pixel waits 2.5 s plus 1 s, or 3.5 s, listed as ageS 3; iPad waits 1 s, listed as 1. The
    // abandoned request is left out of the list.
    advance(2500ms);
    auto b = add_pending("000042", "iPad", "fe80::1");
    { auto gone = add_pending("999999", "Gone", "10.0.0.1"); }
    advance(1000ms);
    EXPECT_EQ(run(Request::Pending{}),
              "{\"ok\":true,\"data\":["
              "{\"ageS\":3,\"deviceName\":\"Pixel \\\"7\\\"\",\"deviceOs\":\"ios\",\"id\":1,"
              "\"peer\":\"192.168.1.30\",\"sas\":\"123456\"},"
              "{\"ageS\":1,\"deviceName\":\"iPad\",\"deviceOs\":\"ios\",\"id\":2,"
              "\"peer\":\"fe80::1\",\"sas\":\"000042\"}]}\n");
}

TEST_F(ExecutorTest, DevicesRevokeAndPerm) {
    EXPECT_EQ(run(Request::Devices{}), "{\"ok\":true,\"data\":[]}\n");
    add_device("d1", "Phone one");
    add_device("d2", "Phone two", {Perm::View});
    // Touching d2 sets its lastSeen, while d1 keeps null.
    st().devices.lock()->touch("d2", 1'760'000'000);
    EXPECT_EQ(run(Request::Devices{}),
              "{\"ok\":true,\"data\":["
              "{\"id\":\"d1\",\"lastSeen\":null,\"name\":\"Phone one\",\"os\":\"ios\","
              "\"pairedAt\":1700000000,\"perms\":[\"view\",\"control\"],\"publicKey\":\"key-d1\"},"
              "{\"id\":\"d2\",\"lastSeen\":1760000000,\"name\":\"Phone two\",\"os\":\"ios\","
              "\"pairedAt\":1700000000,\"perms\":[\"view\"],\"publicKey\":\"key-d2\"}]}\n");

    auto live = add_session("s1", "d1", "192.168.1.30");
    // Adding unlock and clipboard and removing control from view and control leaves view,
    // clipboard and unlock, listed in that order. One perm_change event is written.
    EXPECT_EQ(run(Request::Perm{"d1", {Perm::Unlock, Perm::Clipboard}, {Perm::Control}}),
              "{\"ok\":true,\"data\":{\"id\":\"d1\",\"lastSeen\":null,\"name\":\"Phone one\","
              "\"os\":\"ios\",\"pairedAt\":1700000000,\"perms\":[\"view\",\"clipboard\","
              "\"unlock\"],\"publicKey\":\"key-d1\"}}\n");
    EXPECT_EQ(audit_of("perm_change").size(), 1u);

    EXPECT_EQ(run(Request::Revoke{"d1"}),
              "{\"ok\":true,\"data\":{\"name\":\"Phone one\",\"revoked\":\"d1\"}}\n");
    // Revoking d1 ends its live session with the Revoked reason.
    EXPECT_EQ(drain(live), std::vector<ByeReason>{ByeReason::Revoked});
    EXPECT_EQ(audit_of("revoke").size(), 1u);

    // Unknown ids, taken as given (no trimming).
    EXPECT_EQ(run(Request::Revoke{"d1"}), "{\"ok\":false,\"error\":\"not found: device d1\"}\n");
    // The leading space is kept, so the error text shows two spaces before d2.
    EXPECT_EQ(run(Request::Revoke{" d2"}), "{\"ok\":false,\"error\":\"not found: device  d2\"}\n");
    EXPECT_EQ(run(Request::Perm{"zz", {Perm::View}, {}}),
              "{\"ok\":false,\"error\":\"not found: device zz\"}\n");
}

TEST_F(ExecutorTest, FailedSavesAreReported) {
    add_device("d1", "Phone one");
    // With both files unwritable, each edit reports an io error and leaves the device list as it
    // was.
    block_saves(st().paths.devices_file());
    block_saves(st().paths.settings_file());
    for (Request r : {Request(Request::Revoke{"d1"}), Request(Request::Perm{"d1", {}, {}}),
                      Request(Request::TailnetOnly{true})}) {
        auto reply = server::execute(st(), r);
        EXPECT_FALSE(reply.ok) << cmd_name(r);
        EXPECT_FALSE(reply.data);
        ASSERT_TRUE(reply.error);
        EXPECT_TRUE(reply.error->starts_with("io: ")) << *reply.error;
    }
    EXPECT_EQ(st().device_list().size(), 1u); // nothing changed
}

TEST_F(ExecutorTest, SessionsAndKick) {
    EXPECT_EQ(run(Request::Sessions{}), "{\"ok\":true,\"data\":[]}\n");
    EXPECT_EQ(run(Request::Kick{}), "{\"ok\":true,\"data\":{\"kicked\":0}}\n");

    auto a = add_session("s-a", "d1", "192.168.1.30");
    advance(3000ms);
    auto b = add_session("s-b", "d2", "100.70.0.2");
    advance(1500ms);
    // s-a ran 3 s plus 1.5 s, or 4.5 s, shown as 4; s-b ran 1.5 s, shown as 1. s-b started 3 s
    // after UNIX_START.
    EXPECT_EQ(run(Request::Sessions{}),
              fmt::format("{{\"ok\":true,\"data\":["
                          "{{\"deviceId\":\"d1\",\"deviceName\":\"Phone d1\",\"id\":\"s-a\","
                          "\"peer\":\"192.168.1.30\",\"secs\":4,\"startedUnix\":{}}},"
                          "{{\"deviceId\":\"d2\",\"deviceName\":\"Phone d2\",\"id\":\"s-b\","
                          "\"peer\":\"100.70.0.2\",\"secs\":1,\"startedUnix\":{}}}]}}\n",
                          UNIX_START, UNIX_START + 3));

    EXPECT_EQ(run(Request::Kick{"s-b"}), "{\"ok\":true,\"data\":{\"kicked\":1}}\n");
    EXPECT_EQ(drain(b), std::vector<ByeReason>{ByeReason::Kicked});
    // Ids are not trimmed, and an empty id is looked up as is rather than treated as no id.
    EXPECT_EQ(run(Request::Kick{"nope "}), "{\"ok\":false,\"error\":\"no session nope \"}\n");
    EXPECT_EQ(run(Request::Kick{""}), "{\"ok\":false,\"error\":\"no session \"}\n");

    // s-b is still listed after its kick, so kicking everything counts and kicks both sessions.
    EXPECT_EQ(run(Request::Kick{}), "{\"ok\":true,\"data\":{\"kicked\":2}}\n");
    EXPECT_EQ(drain(a), std::vector<ByeReason>{ByeReason::Kicked});
    EXPECT_EQ(drain(b), std::vector<ByeReason>{ByeReason::Kicked});
    EXPECT_FALSE(st().paused.load()); // unlike killAll
}

TEST_F(ExecutorTest, KillAll) {
    auto a = add_session("s-a", "d1", "192.168.1.30");
    auto waiting = add_pending("123456", "Pixel", "192.168.1.30");
    ASSERT_TRUE(st().open_pairing());
    // KillAll kicks the session, refuses the waiting request with the Paused source and closes the
    // pairing window.
    EXPECT_EQ(run(Request::KillAll{}), "{\"ok\":true,\"data\":{\"kicked\":1,\"paused\":true}}\n");
    EXPECT_TRUE(st().paused.load());
    EXPECT_EQ(drain(a), std::vector<ByeReason>{ByeReason::Kicked});
    auto decision = waiting.try_recv();
    ASSERT_TRUE(decision);
    EXPECT_EQ(*decision, (pairing::Decision{false, pairing::DecisionSource::Paused}));
    EXPECT_FALSE(st().pairing_window.lock()->is_open());
    // Again after the session ended.
    st().remove_session("s-a");
    // Once the session is removed, KillAll kicks nothing but still reports paused.
    EXPECT_EQ(run(Request::KillAll{}), "{\"ok\":true,\"data\":{\"kicked\":0,\"paused\":true}}\n");
}

TEST_F(ExecutorTest, TailnetOnly) {
    auto lan = add_session("s-lan", "d1", "192.168.1.30");
    auto ts = add_session("s-ts", "d2", "100.70.0.2");
    EXPECT_EQ(run(Request::TailnetOnly{true}), "{\"ok\":true,\"data\":{\"tailnetOnly\":true}}\n");
    EXPECT_EQ(drain(lan), std::vector<ByeReason>{ByeReason::Kicked});
    EXPECT_TRUE(drain(ts).empty());
    EXPECT_EQ(run(Request::TailnetOnly{false}), "{\"ok\":true,\"data\":{\"tailnetOnly\":false}}\n");
}

TEST_F(ExecutorTest, TailnetOnlyForcedByTheRunSwitchStaysOn) {
    config.tailnet_only = true;
    // With the configuration forcing it on, the request to turn it off succeeds but the reply
    // still reads true.
    EXPECT_EQ(run(Request::TailnetOnly{false}), "{\"ok\":true,\"data\":{\"tailnetOnly\":true}}\n");
}

TEST_F(ExecutorTest, Stats) {
    // The values 1 to 10 go to the counters in the backend's order, from mouseMoves 1 to launch
    // 10.
    backend->values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Named in the backend's order (mouseMoves .. launch), written in byte order.
    EXPECT_EQ(run(Request::Stats{}),
              "{\"ok\":true,\"data\":{\"clipboardSet\":9,\"keyUps\":5,\"keys\":4,\"launch\":10,"
              "\"mouseButtons\":2,\"mouseMoves\":1,\"power\":7,\"scrolls\":3,\"textEvents\":6,"
              "\"unlock\":8}}\n");
}
