// ICE (RFC 8445) for one UDP component: host candidates, remote candidates from SDP or trickle,
// peer-reflexive candidates learnt from the peer's checks, paced connectivity checks with
// retransmissions, regular nomination when controlling, USE-CANDIDATE honoured when controlled,
// and consent freshness (RFC 7675) on the nominated pair. No socket and no clock: datagrams and
// instants come in, datagrams and deadlines go out.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "base/result.h"
#include "webrtc/random.h"
#include "webrtc/stun.h"

namespace quillmar_webrtc::ice {

using quillmar_base::IpAddr;
using quillmar_base::Result;
using quillmar_base::SocketAddr;
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

enum class CandidateType : std::uint8_t { Host, ServerReflexive, PeerReflexive, Relayed };
std::string_view to_string(CandidateType t); // "host", "srflx", "prflx", "relay"

// One candidate as the SDP candidate attribute (RFC 8839) writes it.
struct Candidate {
    std::string foundation;
    std::uint16_t component = 1;
    std::string transport = "udp"; // as written; compare with is_udp()
    std::uint32_t priority = 0;
    // The connection address as written: an IP literal or a host name (browsers write a
    // ".local" mDNS name in place of their address).
    std::string address;
    std::optional<IpAddr> ip; // set when `address` is an IP literal
    std::uint16_t port = 0;
    CandidateType type = CandidateType::Host;
    std::optional<std::string> related_address;
    std::optional<std::uint16_t> related_port;
    std::vector<std::pair<std::string, std::string>> extensions;

    // "candidate:..." (no "a=" and no line ending). The error text says what is wrong.
    static Result<Candidate, std::string> parse(std::string_view text);
    std::string to_sdp() const;

    bool is_udp() const;
    bool is_mdns() const; // a host name ending in ".local"
    std::optional<SocketAddr> socket_addr() const;
};

// RFC 8445 5.1.2.1 with the type preference of `type` and the given local preference.
std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference,
                                 std::uint16_t component = 1);

struct Credentials {
    std::string ufrag;
    std::string pwd;
};
// Fresh random credentials: an 8-character ufrag and a 24-character password.
Result<Credentials, random::Error> random_credentials();

// What the driver reads. A failed agent reports Disconnected: both end a session.
enum class ConnectionState : std::uint8_t { New, Checking, Connected, Disconnected };
std::string_view to_string(ConnectionState s);

struct Transmit {
    SocketAddr source;
    SocketAddr destination;
    std::vector<std::uint8_t> bytes;
};

struct PairAddrs {
    SocketAddr local;
    SocketAddr remote;
    friend bool operator==(const PairAddrs&, const PairAddrs&) = default;
};

struct Timing {
    // Pacing of new checks (Ta).
    Duration pacing = std::chrono::milliseconds(20);
    // First retransmission time-out of a check, doubled each time up to max_rto.
    Duration initial_rto = std::chrono::milliseconds(100);
    Duration max_rto = std::chrono::milliseconds(1600);
    int max_transmissions = 7;
    // Consent checks on the nominated pair, randomised ±20%; consent expires after
    // consent_timeout without a response.
    Duration consent_interval = std::chrono::seconds(5);
    Duration consent_timeout = std::chrono::seconds(30);
    // Checking that has produced no working pair by then fails.
    Duration checking_timeout = std::chrono::seconds(30);
};

class Agent {
public:
    // Fails only when the random source fails (credentials and tie-breaker are random).
    static Result<Agent, random::Error> create(bool controlling, Instant now, Timing timing = {});

    bool controlling() const { return controlling_; }
    // Sets the role before checks begin (the answering side is controlled).
    void set_controlling(bool controlling) {
        controlling_ = controlling;
        recompute_priorities();
    }
    const Credentials& local_credentials() const { return local_; }
    // For tests and the answerer: fixed credentials in place of the random ones.
    void set_local_credentials(Credentials c) { local_ = std::move(c); }
    void set_remote_credentials(Credentials c, Instant now);
    const std::optional<Credentials>& remote_credentials() const { return remote_; }

    // A host candidate on a bound local address. Unspecified, broadcast, IPv4 link-local and
    // multicast addresses are refused with a text naming the address.
    Result<Candidate, std::string> add_local_host(const SocketAddr& addr);
    const std::vector<Candidate>& local_candidates() const { return local_candidates_; }

    // A remote candidate from the answer or trickled. Returns false when it cannot be used: not
    // UDP, another component, an unresolvable name (".local"), an unspecified, multicast or
    // broadcast address, a duplicate, or too many candidates already.
    bool add_remote_candidate(const Candidate& c, Instant now);

    // Whether a parsed STUN message may be handed to handle_stun: a Binding request for our
    // ufrag with valid integrity, a response to a check in flight with valid integrity, or a
    // Binding indication.
    bool accepts(const stun::Message& msg, std::span<const std::uint8_t> bytes) const;
    // Handles an accepted message received at `local` from `source`.
    void handle_stun(const stun::Message& msg, std::span<const std::uint8_t> bytes,
                     const SocketAddr& source, const SocketAddr& local, Instant now);
    // Whether datagrams from this address may be taken: it is a remote candidate we know
    // (signalled, or learnt from an authenticated check).
    bool is_viable_remote(const SocketAddr& source) const;

    void handle_timeout(Instant now);
    std::optional<Instant> poll_timeout() const;
    std::optional<Transmit> poll_transmit();
    // State changes, oldest first.
    std::optional<ConnectionState> poll_state();

    ConnectionState state() const { return state_; }
    std::optional<PairAddrs> nominated_pair() const;
    // Where media goes: the nominated pair, else the best pair that has worked.
    std::optional<PairAddrs> selected_pair() const;
    // Begins closing: no more checks; the state stays as it is.
    void close() { closed_ = true; }

    // Numbers for tests and logs.
    std::size_t remote_candidate_count() const { return remote_candidates_.size(); }
    std::size_t pair_count() const { return pairs_.size(); }

private:
    Agent(bool controlling, Instant now, Timing timing, std::uint64_t tie_breaker,
          Credentials local);
    enum class PairState : std::uint8_t { Waiting, InProgress, Succeeded, Failed };
    struct Pair {
        Pair(std::size_t l, std::size_t r) : local(l), remote(r) {}
        std::size_t local;  // index in local_candidates_
        std::size_t remote; // index in remote_candidates_
        std::uint64_t priority = 0;
        PairState state = PairState::Waiting;
        bool nominated = false;
        bool nominate_on_success = false; // controlled: USE-CANDIDATE arrived before success
        std::optional<Instant> last_response;
    };
    struct Transaction {
        stun::TransactionId id;
        std::size_t pair;
        bool use_candidate = false;
        bool consent = false;
        std::vector<std::uint8_t> bytes;
        int transmissions = 0;
        Duration rto{};
        Instant next{};
    };
    struct RemoteCandidate {
        Candidate candidate;
        SocketAddr addr;
    };

    std::uint64_t pair_priority(const Candidate& local, const Candidate& remote) const;
    void add_pairs_for_remote(std::size_t remote_index);
    std::optional<std::size_t> find_pair(const SocketAddr& local, const SocketAddr& remote) const;
    std::optional<std::size_t> find_local(const SocketAddr& addr) const;
    std::optional<std::size_t> find_remote(const SocketAddr& addr) const;
    void start_check(std::size_t pair, Instant now, bool use_candidate, bool consent);
    void send_response(const stun::Message& req, const SocketAddr& source, const SocketAddr& local);
    void send_role_conflict(const stun::Message& req, const SocketAddr& source,
                            const SocketAddr& local);
    void on_request(const stun::Message& msg, const SocketAddr& source, const SocketAddr& local,
                    Instant now);
    void on_response(const stun::Message& msg, const SocketAddr& source, const SocketAddr& local,
                     Instant now);
    void trigger(std::size_t pair);
    void maybe_nominate(Instant now);
    void set_nominated(std::size_t pair, Instant now);
    void set_state(ConnectionState s);
    void recompute_priorities();
    Duration consent_delay();

    bool controlling_;
    std::uint64_t tie_breaker_;
    Timing timing_;
    Credentials local_;
    std::optional<Credentials> remote_;
    std::vector<Candidate> local_candidates_;
    std::vector<SocketAddr> local_bases_;
    std::vector<RemoteCandidate> remote_candidates_;
    std::vector<Pair> pairs_;
    std::deque<std::size_t> triggered_;
    std::vector<Transaction> transactions_;
    std::deque<Transmit> out_;
    std::deque<ConnectionState> state_events_;
    ConnectionState state_ = ConnectionState::New;
    std::optional<std::size_t> nominated_;
    bool nominating_ = false;
    std::optional<Instant> checking_since_;
    Instant next_check_;
    std::optional<Instant> next_consent_;
    std::optional<Instant> consent_deadline_;
    std::uint32_t prflx_count_ = 0;
    bool closed_ = false;
};

} // namespace quillmar_webrtc::ice
