/*
 * Tests the DTLS connection layer by running a client and a server in one process over an
 * in-memory link that can drop chosen datagrams. Link creates both connections with fresh
 * certificates that pin each other's fingerprints. Its run loop alternates between deliver, which
 * carries datagrams both ways and collects events and errors, and sleeping until the earliest
 * retransmission deadline, which it then passes to handle_timeout. The tests cover SRTP profile
 * choice and exported keys, recovery from lost flights, timer deadlines, fingerprint refusal,
 * application data and close_notify, junk datagrams, and fingerprint formatting and parsing.
 */
#include "webrtc/dtls.h"

#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "webrtc/rtp.h"
#include "webrtc/srtp.h"

namespace {

using namespace quillmar_webrtc;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Each call generates a new certificate, so two calls give different fingerprints, as
// FingerprintIsSha256OfTheDer checks.
std::shared_ptr<const dtls::Certificate> cert() {
    return dtls::Certificate::generate().value();
}

// A client and a server of ours joined by an in-memory link that can drop datagrams.
struct Link {
    std::unique_ptr<dtls::Connection> client, server;
    // Default member initialisers run before the constructor body, so both certificates exist when
    // the configs read their fingerprints; each side pins only the other's fingerprint.
    std::shared_ptr<const dtls::Certificate> client_cert = cert(), server_cert = cert();
    // Return true to drop: (from_client, index of the datagram sent by that side, its bytes).
    using Drop = std::function<bool(bool, int, const Bytes&)>;
    // By default every datagram is kept.
    Drop drop = [](bool, int, const Bytes&) { return false; };
    // Each side's datagrams are indexed from 0, dropped ones included, so an index names a
    // position in that side's sending order, retransmissions counted.
    int sent_by_client = 0, sent_by_server = 0;
    // Size of the biggest datagram either side produced, dropped or not; expect_connected and the
    // data test hold it to 1200 bytes.
    std::size_t largest = 0;
    std::vector<dtls::Event> client_events, server_events;
    // Last error returned by handle_datagram or handle_timeout on each side; a later error
    // overwrites an earlier one.
    std::optional<dtls::Error> client_error, server_error;

    // Both sides offer GCM first by default; tests pass other lists to steer which profile is
    // negotiated.
    explicit Link(std::vector<srtp::Profile> client_profiles = {srtp::Profile::AeadAes128Gcm,
                                                                srtp::Profile::Aes128CmSha1_80},
                  std::vector<srtp::Profile> server_profiles = {srtp::Profile::AeadAes128Gcm,
                                                                srtp::Profile::Aes128CmSha1_80}) {
        // An initial_retransmit of 20 ms keeps the lost-flight tests short, and
        // NextTimeoutFollowsTheConfiguredInitialRetransmission checks that it is honoured.
        dtls::Config c{.role = dtls::Role::Client,
                       .certificate = client_cert,
                       .remote_fingerprints = {server_cert->fingerprint()},
                       .srtp_profiles = client_profiles,
                       .initial_retransmit = 20ms};
        dtls::Config s{.role = dtls::Role::Server,
                       .certificate = server_cert,
                       .remote_fingerprints = {client_cert->fingerprint()},
                       .srtp_profiles = server_profiles,
                       .initial_retransmit = 20ms};
        // Only the client is started, by run or by a test; the server just answers what reaches
        // it.
        client = dtls::Connection::create(c).value();
        server = dtls::Connection::create(s).value();
    }

    // Moves datagrams both ways until neither side has anything to send; returns whether any moved.
    bool deliver() {
        bool moved = false;
        // Loops until a whole pass moves nothing, because a datagram handed to one side can make
        // it queue replies that must be carried in the same call.
        for (bool progress = true; progress;) {
            progress = false;
            while (auto d = client->poll_datagram()) {
                progress = moved = true;
                largest = std::max(largest, d->size());
                // A dropped datagram still advances the sender's index, so dropping index 0 loses
                // only the first sending and lets its retransmission (index 1) through.
                if (drop(true, sent_by_client++, *d)) continue;
                // Delivery happens inside the poll loop, so the server may already have queued
                // replies that the next loop drains.
                if (auto r = server->handle_datagram(*d, Clock::now()); !r)
                    server_error = r.error();
            }
            while (auto d = server->poll_datagram()) {
                progress = moved = true;
                largest = std::max(largest, d->size());
                if (drop(false, sent_by_server++, *d)) continue;
                if (auto r = client->handle_datagram(*d, Clock::now()); !r)
                    client_error = r.error();
            }
        }
        // Events are collected only once traffic has stopped, so a test sees everything this call
        // produced at once.
        while (auto e = client->poll_event())
            client_events.push_back(std::move(*e));
        while (auto e = server->poll_event())
            server_events.push_back(std::move(*e));
        return moved;
    }

    // Runs the handshake, waiting on the retransmission timers when the link goes quiet.
    void run(std::chrono::milliseconds limit = 3s) {
        // The limit bounds wall time; on expiry run returns without failing, and the test's own
        // state checks report the problem.
        const auto end = Clock::now() + limit;
        ASSERT_TRUE(client->start(Clock::now()));
        while (Clock::now() < end) {
            deliver();
            // Failed also counts as done, so a refused handshake ends the loop as soon as both
            // sides have given up.
            if (done()) return;
            std::optional<Clock::time_point> next;
            // Takes the earlier of the two deadlines; a side reporting none is ignored.
            for (auto* c : {client.get(), server.get()})
                if (auto t = c->next_timeout(); t && (!next || *t < *next)) next = t;
            if (!next) return; // nothing will ever happen again
            std::this_thread::sleep_until(*next);
            // Both sides get handle_timeout after the sleep even if only one deadline has passed;
            // a call before a side's deadline sends nothing, as the timeout test checks.
            if (auto r = client->handle_timeout(Clock::now()); !r) client_error = r.error();
            if (auto r = server->handle_timeout(Clock::now()); !r) server_error = r.error();
        }
    }

    // Both connections must be finished; one Connected and one still handshaking keeps run going.
    bool done() const {
        auto finished = [](const dtls::Connection& c) {
            return c.state() == dtls::State::Connected || c.state() == dtls::State::Failed;
        };
        return finished(*client) && finished(*server);
    }
};

// ASSERT macros here return only from this helper, so the calling test carries on with its own
// checks afterwards.
void expect_connected(Link& link) {
    ASSERT_EQ(link.client->state(), dtls::State::Connected);
    ASSERT_EQ(link.server->state(), dtls::State::Connected);
    ASSERT_FALSE(link.client_events.empty());
    ASSERT_FALSE(link.server_events.empty());
    // The first event on each side must be Connected, ahead of any application data.
    const auto* c = std::get_if<dtls::Connected>(&link.client_events[0]);
    const auto* s = std::get_if<dtls::Connected>(&link.server_events[0]);
    ASSERT_TRUE(c && s);
    EXPECT_EQ(c->profile, s->profile);
    // No datagram in the exchange, handshake included, may exceed 1200 bytes.
    EXPECT_LE(link.largest, 1200u);
}

TEST(Dtls, ClientAndServerHandshakeAndAgreeOnSrtpKeys) {
    // Each pass gives the server only one profile, so the negotiated profile is forced by the
    // server's list while the client offers both.
    for (auto profile : {srtp::Profile::AeadAes128Gcm, srtp::Profile::Aes128CmSha1_80}) {
        SCOPED_TRACE(srtp::to_string(profile));
        // The client offers both; the server takes the first of its own list it shares.
        Link link({srtp::Profile::AeadAes128Gcm, srtp::Profile::Aes128CmSha1_80}, {profile});
        link.run();
        expect_connected(link);
        EXPECT_EQ(std::get<dtls::Connected>(link.client_events[0]).profile, profile);

        const auto ck = link.client->srtp_keys().value();
        const auto sk = link.server->srtp_keys().value();
        EXPECT_EQ(ck.profile, profile);
        // Each key is 16 bytes of master key plus the profile's salt, so the expected length
        // differs between the two profiles.
        EXPECT_EQ(ck.local.size(), 16 + srtp::salt_length(profile));
        // The client's sending key is the server's receiving key and the reverse; the last check
        // rules out one key serving both directions.
        EXPECT_TRUE(std::ranges::equal(ck.local.bytes(), sk.remote.bytes()));
        EXPECT_TRUE(std::ranges::equal(ck.remote.bytes(), sk.local.bytes()));
        EXPECT_FALSE(std::ranges::equal(ck.local.bytes(), ck.remote.bytes()));

        // Media protected by one side is accepted by the other, both ways.
        auto client_srtp = srtp::Context::create(ck).value();
        auto server_srtp = srtp::Context::create(sk).value();
        // A 12-byte RTP header plus 50 payload bytes; write_header writes the header over the
        // start of the buffer.
        Bytes pkt(12 + 50, 0x33);
        rtp::write_header({.payload_type = 108, .sequence = 7, .ssrc = 99}, {}, pkt);
        const Bytes plain = pkt;
        ASSERT_TRUE(server_srtp.protect_rtp(pkt));
        // unprotect_rtp returns the plain length without shrinking the buffer, hence the resize
        // before comparing with the original.
        auto n = client_srtp.unprotect_rtp(pkt);
        ASSERT_TRUE(n);
        pkt.resize(*n);
        EXPECT_EQ(pkt, plain);
        // The same packet then goes the other way, client to server.
        ASSERT_TRUE(client_srtp.protect_rtp(pkt));
        EXPECT_TRUE(server_srtp.unprotect_rtp(pkt));
    }
}

TEST(Dtls, TheServerChoosesGcmWhenTheClientOffersIt) {
    // Whatever the client's order: GCM is the cheaper profile to protect video with.
    Link link({srtp::Profile::Aes128CmSha1_80, srtp::Profile::AeadAes128Gcm});
    link.run();
    expect_connected(link);
    EXPECT_EQ(std::get<dtls::Connected>(link.server_events[0]).profile,
              srtp::Profile::AeadAes128Gcm);
}

TEST(Dtls, LostFlightsAreRecoveredByTheRetransmissionTimer) {
    struct Case {
        const char* name;
        Link::Drop drop;
    };
    // OpenSSL packs each flight into one datagram here (it is far below the MTU): the client
    // sends ClientHello, then Certificate ... Finished; the server ServerHello ... Done, then
    // ChangeCipherSpec and Finished. Each case drops one of them once.
    auto nth = [](bool client, int n) -> Link::Drop {
        // Drops only the n-th datagram of one side, once; its retransmission has a higher index
        // and passes.
        return
            [=](bool from_client, int i, const Bytes&) { return from_client == client && i == n; };
    };
    // Every flight's first sending, told apart by side, record type and first handshake type
    // (retransmissions carry the same ones).
    auto first_of_each = [] {
        // The set lives behind a shared_ptr so every copy of the std::function made for cases and
        // link.drop shares one record of what has been seen.
        auto seen = std::make_shared<std::set<std::tuple<bool, int, int>>>();
        return [seen](bool from_client, int, const Bytes& d) {
            // emplace is true only for a new key, so each (side, record type, first handshake
            // type) is dropped on first sight and passes afterwards; byte 13 follows the 13-byte
            // DTLS record header, and shorter datagrams use -1.
            return seen->emplace(from_client, d[0], d.size() > 13 ? d[13] : -1).second;
        };
    };
    const std::vector<Case> cases = {
        {"ClientHello", nth(true, 0)},
        {"server's first flight", nth(false, 0)},
        {"client's second flight", nth(true, 1)},
        {"server's last flight", nth(false, 1)},
        {"every flight once", first_of_each()},
    };
    // Each case builds a fresh Link, so counters and connection state start over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.drop = c.drop;
        link.run();
        expect_connected(link);
        // Loss must be absorbed without any handle_datagram or handle_timeout call reporting an
        // error.
        EXPECT_FALSE(link.client_error);
        EXPECT_FALSE(link.server_error);
        // Four flights without loss; the lost ones were sent again.
        EXPECT_GT(link.sent_by_client + link.sent_by_server, 4);
    }
}

TEST(Dtls, NextTimeoutFollowsTheConfiguredInitialRetransmission) {
    Link link;
    // now and after bracket start, so the deadline can be checked without knowing exactly when the
    // timer was armed.
    const auto now = Clock::now();
    ASSERT_TRUE(link.client->start(now));
    const auto after = Clock::now();
    const auto deadline = link.client->next_timeout();
    ASSERT_TRUE(deadline);
    // 20 ms, not OpenSSL's default second. (OpenSSL itself retransmits and doubles the timer
    // when the handshake call was held up past 20 ms, hence the slack.)
    EXPECT_GE(*deadline, now);
    EXPECT_LE(*deadline, after + 100ms);
    EXPECT_FALSE(link.server->next_timeout()) << "a server with nothing sent waits for no one";
    // A time-out before the deadline sends nothing.
    while (link.client->poll_datagram()) {
    }
    // The queued ClientHello is drained first so the check below sees only what handle_timeout
    // produces; one millisecond before the deadline it must produce nothing.
    ASSERT_TRUE(link.client->handle_timeout(*deadline - 1ms));
    EXPECT_FALSE(link.client->poll_datagram());
}

TEST(Dtls, WrongFingerprintIsRefused) {
    // One unrelated certificate for both passes; its fingerprint replaces the expected one on a
    // single side.
    const auto stranger = cert();
    for (bool server_checks : {true, false}) {
        SCOPED_TRACE(server_checks ? "server expects another certificate"
                                   : "client expects another");
        Link link;
        // set_remote_fingerprints after creation replaces the fingerprint Link's config pinned.
        if (server_checks)
            link.server->set_remote_fingerprints({stranger->fingerprint()});
        else
            link.client->set_remote_fingerprints({stranger->fingerprint()});
        // run returns early once both sides are Failed, so the one-second limit is rarely reached.
        link.run(1s);
        auto& checker = server_checks ? *link.server : *link.client;
        auto& other = server_checks ? *link.client : *link.server;
        EXPECT_EQ(checker.state(), dtls::State::Failed);
        ASSERT_TRUE(checker.error());
        EXPECT_EQ(checker.error()->kind, dtls::Error::Kind::PeerCertificate);
        // The other side hears the alert and fails too; nobody reports a connection.
        EXPECT_EQ(other.state(), dtls::State::Failed);
        for (const auto* events : {&link.client_events, &link.server_events})
            for (const auto& e : *events)
                EXPECT_FALSE(std::holds_alternative<dtls::Connected>(e));
        // No SRTP keys are exported after a refused certificate.
        EXPECT_FALSE(checker.srtp_keys());
    }
}

TEST(Dtls, NoFingerprintKnownRefusesThePeer) {
    Link link;
    // With an empty list no certificate can match, so the server refuses the client rather than
    // accept any.
    link.server->set_remote_fingerprints({});
    link.run(1s);
    EXPECT_EQ(link.server->state(), dtls::State::Failed);
    EXPECT_EQ(link.server->error()->kind, dtls::Error::Kind::PeerCertificate);
}

TEST(Dtls, ApplicationDataBothWaysAndCloseNotify) {
    Link link;
    link.run();
    expect_connected(link);
    // The bounds put it just under the 1200-byte datagram limit less at least the 13-byte record
    // header.
    const std::size_t max = link.client->max_app_data();
    EXPECT_GT(max, 1100u);
    EXPECT_LE(max, 1200u - 13u); // record header at least
    const Bytes big(max, 0xAB);
    ASSERT_TRUE(link.client->send(big));
    ASSERT_TRUE(link.server->send(Bytes{1, 2, 3}));
    // One byte over the limit is refused with TooLarge.
    EXPECT_EQ(link.client->send(Bytes(max + 1)).error().kind, dtls::Error::Kind::TooLarge);
    // Both sends were queued; deliver carries them, and the size check is repeated now that a
    // full-size record has been sent.
    link.deliver();
    EXPECT_LE(link.largest, 1200u);
    // Event 0 on each side is Connected, so the data arrives as event 1.
    ASSERT_EQ(link.server_events.size(), 2u);
    EXPECT_EQ(std::get<dtls::ApplicationData>(link.server_events[1]).data, big);
    ASSERT_EQ(link.client_events.size(), 2u);
    EXPECT_EQ(std::get<dtls::ApplicationData>(link.client_events[1]).data, (Bytes{1, 2, 3}));

    // close takes effect locally at once: the state is Closed and sends fail with Closed before
    // the peer hears anything.
    link.client->close();
    EXPECT_EQ(link.client->state(), dtls::State::Closed);
    EXPECT_EQ(link.client->send(Bytes{1}).error().kind, dtls::Error::Kind::Closed);
    // The close_notify reaches the server, which reports PeerClosed as its third event and is
    // Closed too.
    link.deliver();
    ASSERT_EQ(link.server_events.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<dtls::PeerClosed>(link.server_events[2]));
    EXPECT_EQ(link.server->state(), dtls::State::Closed);
}

TEST(Dtls, GarbageFromOutsideDoesNotBreakTheHandshake) {
    Link link;
    // Records with bad versions, lengths and types reach the server first.
    for (const Bytes& junk : {Bytes{22}, Bytes{22, 0xFE, 0xFD}, Bytes(13, 22), Bytes(200, 0x17),
                              Bytes{20, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}})
        EXPECT_TRUE(link.server->handle_datagram(junk, Clock::now()));
    link.run();
    expect_connected(link);
}

TEST(DtlsCertificate, FingerprintIsSha256OfTheDer) {
    const auto c = cert();
    // The DER is hashed separately with OpenSSL and compared with the stored digest.
    const Bytes der = c->der();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(c->fingerprint().algorithm, "sha-256");
    EXPECT_EQ(c->fingerprint().digest, Bytes(md, md + len));
    const std::string text = c->fingerprint_text();
    // "sha-256 " is 8 characters and 32 bytes as colon-separated hex take 32*3-1 = 95, so 103 in
    // all.
    EXPECT_EQ(text.size(), 8 + 32 * 3 - 1);
    EXPECT_EQ(text.substr(0, 8), "sha-256 ");
    EXPECT_EQ(dtls::Fingerprint::parse(text).value(), c->fingerprint());
    EXPECT_NE(cert()->fingerprint(), c->fingerprint()) << "a new key per engine";
}

TEST(DtlsCertificate, FingerprintTextParsing) {
    // 32 byte pairs, the length a sha-256 digest needs.
    const std::string hex32 = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:"
                              "67:89:AB:CD:EF:01:23:45:67:89";
    struct Case {
        std::string text;
        bool ok;
    };
    // Parsing accepts either case in hash name and hex, and extra spaces around or between the
    // parts; it rejects a digest of the wrong length for its hash, an unknown hash, a missing
    // digest, a trailing colon, a cut-off last byte, a non-hex character and two pairs without a
    // colon between.
    const std::vector<Case> cases = {
        {"sha-256 " + hex32, true},
        {"SHA-256 " + hex32, true},
        {"sha-256 " + std::string("ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:"
                                  "45:67:89:ab:cd:ef:01:23:45:67:89"),
         true},
        {"  sha-256   " + hex32 + "  ", true},
        {"sha-1 " + hex32, false}, // wrong length for the hash
        {"md5 AB:CD", false},      // unknown hash
        {"sha-256", false},        // no digest
        {"sha-256 " + hex32 + ":", false},
        {"sha-256 " + hex32.substr(0, hex32.size() - 1), false},
        {"sha-256 " + hex32.substr(0, 3) + "G" + hex32.substr(4), false},
        {"sha-256 ABCD" + hex32.substr(5), false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dtls::Fingerprint::parse(c.text).has_value(), c.ok);
    }
    // Formatting a parsed uppercase fingerprint reproduces the input exactly.
    EXPECT_EQ(dtls::Fingerprint::parse("sha-256 " + hex32).value().to_string(), "sha-256 " + hex32);
}

TEST(Dtls, ErrorTexts) {
    // PeerCertificate has fixed text and ignores the empty detail; Handshake appends its detail
    // after a colon.
    EXPECT_EQ(dtls::to_string(dtls::Error{dtls::Error::Kind::PeerCertificate, {}}),
              "peer certificate does not match the expected fingerprint");
    EXPECT_EQ(dtls::to_string(dtls::Error{dtls::Error::Kind::Handshake, "alert"}),
              "dtls handshake failed: alert");
}

} // namespace
