/*
 * Runs an ICE agent without doing I/O itself. The caller feeds received STUN messages to
 * handle_stun and the clock to handle_timeout, and drains poll_transmit, poll_state and
 * poll_timeout. Local host candidates and remote candidates, both signalled and learnt as
 * peer-reflexive, are paired by address family into pairs_, and each pair's priority depends on
 * the current role. start_check records a Transaction; handle_timeout retransmits it and
 * on_response matches the reply by id. The controlling side nominates the best working pair after
 * a short grace, and consent checks then keep that pair alive. Losing consent, or no nomination
 * within checking_timeout, ends in Disconnected, which set_state never leaves. The file also
 * parses and prints SDP candidate lines.
 */
#include "webrtc/ice.h"

#include <algorithm>

#include <fmt/format.h>

#include "webrtc/random.h"
#include "webrtc/text.h"

namespace quillmar_webrtc::ice {

using quillmar_base::err;

namespace {

// Limit checked by add_local_host.
constexpr std::size_t MAX_LOCAL_CANDIDATES = 8;
// Signalled candidates are capped by the driver; learnt ones are capped here so that a peer
// with valid credentials cannot grow our tables without end.
constexpr std::size_t MAX_REMOTE_CANDIDATES = 32;
// prflx_count_ only grows, so this bounds the peer-reflexive candidates learnt over the agent's
// whole life, not just those held at once.
constexpr std::uint32_t MAX_PEER_REFLEXIVE = 16;
// Once pairs_ reaches this size, no new pair is formed, whatever candidates arrive.
constexpr std::size_t MAX_PAIRS = 100;
constexpr std::size_t MAX_CANDIDATE_TEXT = 1024;
constexpr std::size_t MAX_EXTENSIONS = 16;
// How long a controlling agent waits for a better pair to work before it nominates the best
// one that already works.
constexpr auto NOMINATION_GRACE = std::chrono::milliseconds(200);

// Checks only the character set and total length; labels and their structure are not checked.
bool is_host_name(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.';
    });
}

// Each random byte's low six bits pick one of 64 entries in ICE_CHARS. A failure of the random
// source is passed on through QM_TRY.
Result<std::string, random::Error> random_ice_string(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    QM_TRY(random::fill(b));
    std::string out(n, 'a');
    for (std::size_t i = 0; i < n; ++i)
        out[i] = text::ICE_CHARS[b[i] & 63];
    return out;
}

std::uint16_t local_preference(std::size_t index) {
    // The first candidate gets 65535 and each later one is one lower; with at most 8 candidates
    // this stays far from zero.
    return std::uint16_t(65535 - index);
}

} // namespace

std::string_view to_string(CandidateType t) {
    switch (t) {
    case CandidateType::Host:
        return "host";
    case CandidateType::ServerReflexive:
        return "srflx";
    case CandidateType::PeerReflexive:
        return "prflx";
    case CandidateType::Relayed:
        return "relay";
    }
    // Reached only for a value outside the listed enumerators.
    return "host";
}

std::string_view to_string(ConnectionState s) {
    switch (s) {
    case ConnectionState::New:
        return "new";
    case ConnectionState::Checking:
        return "checking";
    case ConnectionState::Connected:
        return "connected";
    case ConnectionState::Disconnected:
        return "disconnected";
    }
    return "new";
}

// Type preference in bits 24–31, local preference in bits 8–23, and 256 minus the component in the
// low byte. For example, host, 65535 and component 1 give 2113929216 + 16776960 + 255 =
// 2130706431.
std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference,
                                 std::uint16_t component) {
    std::uint32_t type_pref = 0;
    switch (type) {
    case CandidateType::Host:
        type_pref = 126;
        break;
    case CandidateType::PeerReflexive:
        type_pref = 110;
        break;
    case CandidateType::ServerReflexive:
        type_pref = 100;
        break;
    case CandidateType::Relayed:
        type_pref = 0;
        break;
    }
    return (type_pref << 24) | (std::uint32_t(local_preference) << 8) |
           std::uint32_t(256 - std::min<std::uint16_t>(component, 256));
}

Result<Credentials, random::Error> random_credentials() {
    Credentials c;
    // An 8-character ufrag and a 24-character password from the same generator.
    c.ufrag = QM_TRY(random_ice_string(8));
    c.pwd = QM_TRY(random_ice_string(24));
    return c;
}

Result<Candidate, std::string> Candidate::parse(std::string_view text) {
    // The length is capped before any splitting, which bounds the work spent on a hostile line.
    if (text.size() > MAX_CANDIDATE_TEXT) return err(std::string("candidate too long"));
    constexpr std::string_view prefix = "candidate:";
    // The prefix is matched without regard to case.
    if (text.size() < prefix.size() || !text::ieq(text.substr(0, prefix.size()), prefix))
        return err(std::string("missing \"candidate:\""));
    auto f = text::split(text.substr(prefix.size()), ' ');
    if (f.size() < 8) return err(std::string("too few candidate fields"));
    // Splitting on single spaces turns doubled spaces into empty fields, which are rejected here.
    for (auto t : f)
        if (t.empty()) return err(std::string("empty candidate field"));

    Candidate c;
    if (f[0].size() > 32 || !text::is_ice_chars(f[0]))
        return err(std::string("invalid foundation"));
    c.foundation = std::string(f[0]);
    auto comp = text::parse_uint<std::uint16_t>(f[1], std::uint16_t(256), 3);
    if (!comp || *comp == 0) return err(std::string("invalid component id"));
    c.component = *comp;
    if (f[2].size() > 32 || !text::is_token(f[2])) return err(std::string("invalid transport"));
    c.transport = std::string(f[2]);
    auto prio = text::parse_uint<std::uint32_t>(f[3], std::uint32_t(0xffffffffu), 10);
    if (!prio) return err(std::string("invalid priority"));
    c.priority = *prio;
    // A numeric address fills ip. A host name, such as an mDNS ".local" name, is kept only in
    // address with ip left empty, which is what is_mdns and socket_addr test.
    if (auto ip = IpAddr::parse(f[4])) {
        c.ip = *ip;
    } else if (!is_host_name(f[4]) || f[4].find(':') != std::string_view::npos) {
        return err(std::string("invalid connection address"));
    }
    c.address = std::string(f[4]);
    auto port = text::parse_uint<std::uint16_t>(f[5], std::uint16_t(65535), 5);
    if (!port) return err(std::string("invalid port"));
    c.port = *port;
    if (f[6] != "typ") return err(std::string("missing \"typ\""));
    if (f[7] == "host")
        c.type = CandidateType::Host;
    else if (f[7] == "srflx")
        c.type = CandidateType::ServerReflexive;
    else if (f[7] == "prflx")
        c.type = CandidateType::PeerReflexive;
    else if (f[7] == "relay")
        c.type = CandidateType::Relayed;
    else
        return err(std::string("unknown candidate type"));

    std::size_t i = 8;
    // After the eight fixed fields, extensions come as name/value pairs.
    if ((f.size() - i) % 2 != 0) return err(std::string("candidate extension without value"));
    // The +2 leaves room for raddr and rport on top of MAX_EXTENSIONS other pairs, so 18 pairs
    // pass and 19 fail.
    if ((f.size() - i) / 2 > MAX_EXTENSIONS + 2) return err(std::string("too many extensions"));
    for (; i < f.size(); i += 2) {
        auto name = f[i], value = f[i + 1];
        if (!text::is_token(name) || !text::is_token(value))
            return err(std::string("invalid extension"));
        // raddr and rport are stored once each and repeats are errors; all other pairs are kept in
        // order for to_sdp.
        if (name == "raddr") {
            if (c.related_address) return err(std::string("repeated raddr"));
            if (!IpAddr::parse(value) && !is_host_name(value))
                return err(std::string("invalid raddr"));
            c.related_address = std::string(value);
        } else if (name == "rport") {
            if (c.related_port) return err(std::string("repeated rport"));
            auto rp = text::parse_uint<std::uint16_t>(value, std::uint16_t(65535), 5);
            if (!rp) return err(std::string("invalid rport"));
            c.related_port = *rp;
        } else {
            c.extensions.emplace_back(std::string(name), std::string(value));
        }
    }
    return c;
}

std::string Candidate::to_sdp() const {
    // Prints the address text as received, so a host name survives a round trip. raddr and rport
    // always come before the other extensions.
    std::string s = fmt::format("candidate:{} {} {} {} {} {} typ {}", foundation, component,
                                transport, priority, address, port, ice::to_string(type));
    if (related_address) s += fmt::format(" raddr {}", *related_address);
    if (related_port) s += fmt::format(" rport {}", *related_port);
    for (const auto& [k, v] : extensions)
        s += fmt::format(" {} {}", k, v);
    return s;
}

bool Candidate::is_udp() const {
    return text::ieq(transport, "udp");
}

bool Candidate::is_mdns() const {
    // Needs a name rather than a numeric IP, longer than ".local" and ending in it without regard
    // to case.
    return !ip && address.size() > 6 &&
           text::ieq(std::string_view(address).substr(address.size() - 6), ".local");
}

std::optional<SocketAddr> Candidate::socket_addr() const {
    // Candidates given by host name have no socket address.
    if (!ip) return std::nullopt;
    return SocketAddr{*ip, port};
}

// ---------------------------------------------------------------------------------------------

Result<Agent, random::Error> Agent::create(bool controlling, Instant now, Timing timing) {
    // Failures to get randomness for the tie-breaker or the credentials are returned instead of
    // creating an agent.
    auto tie_breaker = QM_TRY(random::value<std::uint64_t>());
    auto credentials = QM_TRY(random_credentials());
    return Agent(controlling, now, timing, tie_breaker, std::move(credentials));
}

Agent::Agent(bool controlling, Instant now, Timing timing, std::uint64_t tie_breaker,
             Credentials local)
    : controlling_(controlling), tie_breaker_(tie_breaker), timing_(timing),
      local_(std::move(local)), next_check_(now) {}

void Agent::set_remote_credentials(Credentials c, Instant now) {
    remote_ = std::move(c);
    // The checking timer starts only once; later credentials do not restart it.
    if (state_ == ConnectionState::New) set_state(ConnectionState::Checking);
    if (!checking_since_) checking_since_ = now;
}

Result<Candidate, std::string> Agent::add_local_host(const SocketAddr& addr) {
    const IpAddr& ip = addr.ip;
    const char* why = nullptr;
    // Only IPv4 link-local is refused; IPv6 link-local addresses are accepted.
    if (ip.is_unspecified())
        why = "unspecified";
    else if (ip.is_broadcast())
        why = "broadcast";
    else if (ip.is_multicast())
        why = "multicast";
    else if (ip.is_v4() && ip.is_link_local())
        why = "link-local";
    if (why) return err(fmt::format("host candidate on {} address {} refused", why, ip));
    if (local_candidates_.size() >= MAX_LOCAL_CANDIDATES)
        return err(fmt::format("too many host candidates ({})", ip));
    // Duplicates are judged by full address and port, so one IP may have several ports.
    if (find_local(addr)) return err(fmt::format("duplicate host candidate {}", addr));

    Candidate c;
    std::size_t index = local_candidates_.size();
    // One foundation per base address (RFC 8445 5.1.1.3): same type, base and protocol.
    std::size_t same_ip = index;
    for (std::size_t i = 0; i < local_bases_.size(); ++i)
        if (local_bases_[i].ip == ip) {
            same_ip = i;
            break;
        }
    c.foundation = std::to_string(same_ip + 1);
    c.component = 1;
    c.transport = "udp";
    // Local preference falls with the index, so earlier host candidates rank higher.
    c.priority = candidate_priority(CandidateType::Host, local_preference(index));
    c.ip = ip;
    c.address = ip.to_string();
    c.port = addr.port;
    c.type = CandidateType::Host;
    local_candidates_.push_back(c);
    local_bases_.push_back(addr);
    for (std::size_t r = 0; r < remote_candidates_.size(); ++r) {
        // Peer-reflexive remotes are skipped here; on_request pairs each one only with the local
        // base that received its check.
        if (remote_candidates_[r].candidate.type == CandidateType::PeerReflexive) continue;
        if (remote_candidates_[r].addr.ip.family() != ip.family()) continue;
        if (pairs_.size() >= MAX_PAIRS) break;
        Pair p{index, r};
        p.priority = pair_priority(c, remote_candidates_[r].candidate);
        pairs_.push_back(p);
    }
    return c;
}

bool Agent::add_remote_candidate(const Candidate& c, Instant now) {
    // Returns true only when a new candidate is stored; only UDP candidates for component 1 are
    // taken.
    if (!c.is_udp() || c.component != 1) return false;
    auto addr = c.socket_addr();
    // A ".local" name is the peer's private address behind mDNS, which we do not resolve: the
    // peer's own checks reveal the address as a peer-reflexive candidate instead.
    if (!addr) return false;
    if (addr->ip.is_unspecified() || addr->ip.is_multicast() || addr->ip.is_broadcast() ||
        addr->port == 0)
        return false;
    // The cap is checked before the duplicate lookup.
    if (remote_candidates_.size() >= MAX_REMOTE_CANDIDATES) return false;
    if (auto existing = find_remote(*addr)) {
        // A signalled candidate for an address learnt from a check takes over its priority.
        auto& rc = remote_candidates_[*existing];
        // The candidate keeps its foundation and address. Every pair is re-ranked, because the new
        // priority changes all pairs that use it.
        if (rc.candidate.type == CandidateType::PeerReflexive) {
            rc.candidate.priority = c.priority;
            rc.candidate.type = c.type;
            recompute_priorities();
        }
        return false;
    }
    remote_candidates_.push_back({c, *addr});
    add_pairs_for_remote(remote_candidates_.size() - 1);
    // The checking timer starts only when remote credentials are known as well.
    if (!checking_since_ && remote_) checking_since_ = now;
    return true;
}

std::uint64_t Agent::pair_priority(const Candidate& local, const Candidate& remote) const {
    // G is the controlling side's candidate and D the controlled side's, so both agents compute
    // the same value for the same pair. Example: G = 100 and D = 50 give (50 << 32) + 200 + 1.
    std::uint64_t g = controlling_ ? local.priority : remote.priority;
    std::uint64_t d = controlling_ ? remote.priority : local.priority;
    return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

void Agent::recompute_priorities() {
    // Called after a role change or a priority change, since pair_priority depends on both.
    for (auto& p : pairs_)
        p.priority =
            pair_priority(local_candidates_[p.local], remote_candidates_[p.remote].candidate);
}

void Agent::add_pairs_for_remote(std::size_t r) {
    const auto& rc = remote_candidates_[r];
    // Pairs the remote candidate with every local base of the same address family, stopping at
    // MAX_PAIRS.
    for (std::size_t l = 0; l < local_candidates_.size(); ++l) {
        if (local_bases_[l].ip.family() != rc.addr.ip.family()) continue;
        if (pairs_.size() >= MAX_PAIRS) return;
        Pair p{l, r};
        p.priority = pair_priority(local_candidates_[l], rc.candidate);
        pairs_.push_back(p);
    }
}

std::optional<std::size_t> Agent::find_pair(const SocketAddr& local,
                                            const SocketAddr& remote) const {
    for (std::size_t i = 0; i < pairs_.size(); ++i)
        if (local_bases_[pairs_[i].local] == local &&
            remote_candidates_[pairs_[i].remote].addr == remote)
            return i;
    return std::nullopt;
}

std::optional<std::size_t> Agent::find_local(const SocketAddr& addr) const {
    for (std::size_t i = 0; i < local_bases_.size(); ++i)
        if (local_bases_[i] == addr) return i;
    return std::nullopt;
}

std::optional<std::size_t> Agent::find_remote(const SocketAddr& addr) const {
    for (std::size_t i = 0; i < remote_candidates_.size(); ++i)
        if (remote_candidates_[i].addr == addr) return i;
    return std::nullopt;
}

bool Agent::is_viable_remote(const SocketAddr& source) const {
    // Only addresses already known as remote candidates, signalled or peer-reflexive, count.
    return find_remote(source).has_value();
}

bool Agent::accepts(const stun::Message& msg, std::span<const std::uint8_t> bytes) const {
    if (msg.method != stun::METHOD_BINDING) return false;
    switch (msg.cls) {
    case stun::Class::Indication:
        // Keepalives (RFC 8445 11); they carry nothing we act on.
        return true;
    case stun::Class::Request: {
        // The username must be "<our ufrag>:<their ufrag>", the order start_check writes on the
        // other side. Their half is checked only once remote credentials are known, and integrity
        // is keyed with our own password.
        if (!msg.username || !msg.has_integrity() || !msg.fingerprint) return false;
        std::string_view user = *msg.username;
        auto colon = user.find(':');
        if (colon == std::string_view::npos || user.substr(0, colon) != local_.ufrag) return false;
        if (remote_ && user.substr(colon + 1) != remote_->ufrag) return false;
        return stun::verify_integrity(msg, bytes, local_.pwd);
    }
    case stun::Class::Success:
    case stun::Class::Error: {
        // A response counts only if it matches an outstanding transaction and is signed with the
        // peer's password.
        if (!remote_ || !msg.has_integrity()) return false;
        bool ours = std::any_of(transactions_.begin(), transactions_.end(),
                                [&](const Transaction& t) { return t.id == msg.transaction; });
        return ours && stun::verify_integrity(msg, bytes, remote_->pwd);
    }
    }
    return false;
}

void Agent::handle_stun(const stun::Message& msg, std::span<const std::uint8_t> bytes,
                        const SocketAddr& source, const SocketAddr& local, Instant now) {
    // Once closed_ is set everything is dropped; accepted indications reach neither handler.
    if (closed_ || !accepts(msg, bytes)) return;
    if (msg.cls == stun::Class::Request)
        on_request(msg, source, local, now);
    else if (msg.cls == stun::Class::Success || msg.cls == stun::Class::Error)
        on_response(msg, source, local, now);
}

void Agent::send_response(const stun::Message& req, const SocketAddr& source,
                          const SocketAddr& local) {
    stun::Message r;
    r.cls = stun::Class::Success;
    r.transaction = req.transaction;
    // XOR-MAPPED-ADDRESS reports the source exactly as seen, and the reply leaves from the local
    // address the request arrived on.
    r.xor_mapped = source;
    out_.push_back({local, source, stun::encode(r, local_.pwd)});
}

void Agent::send_role_conflict(const stun::Message& req, const SocketAddr& source,
                               const SocketAddr& local) {
    stun::Message r;
    r.cls = stun::Class::Error;
    r.transaction = req.transaction;
    r.error_code = stun::ErrorCode{487, "Role Conflict"};
    out_.push_back({local, source, stun::encode(r, local_.pwd)});
}

void Agent::on_request(const stun::Message& msg, const SocketAddr& source, const SocketAddr& local,
                       Instant now) {
    auto l = find_local(local);
    // Requests to an address that is not one of our bases are ignored.
    if (!l) return;
    // Answered with 420 and a list of the unknown attributes, before any role or candidate
    // processing.
    if (!msg.unknown_required.empty()) {
        stun::Message r;
        r.cls = stun::Class::Error;
        r.transaction = msg.transaction;
        r.error_code = stun::ErrorCode{420, "Unknown Attribute"};
        r.unknown_required = msg.unknown_required;
        out_.push_back({local, source, stun::encode(r, local_.pwd)});
        return;
    }
    // Role conflicts (RFC 8445 7.3.1.1).
    if (controlling_ && msg.ice_controlling) {
        // Both sides controlling: with a tie-breaker at least as large, we keep our role and send
        // 487; otherwise we become controlled.
        if (tie_breaker_ >= *msg.ice_controlling) {
            send_role_conflict(msg, source, local);
            return;
        }
        controlling_ = false;
        recompute_priorities();
    } else if (!controlling_ && msg.ice_controlled) {
        // Both sides controlled: with a smaller tie-breaker we send 487; otherwise we become
        // controlling.
        if (tie_breaker_ < *msg.ice_controlled) {
            send_role_conflict(msg, source, local);
            return;
        }
        controlling_ = true;
        recompute_priorities();
    }

    auto r = find_remote(source);
    if (!r) {
        // A peer-reflexive candidate: the peer's address as its check shows it.
        if (prflx_count_ >= MAX_PEER_REFLEXIVE ||
            remote_candidates_.size() >= MAX_REMOTE_CANDIDATES) {
            send_response(msg, source, local);
            return;
        }
        ++prflx_count_;
        Candidate c;
        c.foundation = fmt::format("prflx{}", prflx_count_);
        c.component = 1;
        c.transport = "udp";
        // The priority comes from the request's PRIORITY attribute, or 0 when it has none.
        c.priority = msg.priority.value_or(0);
        c.ip = source.ip;
        c.address = source.ip.to_string();
        c.port = source.port;
        c.type = CandidateType::PeerReflexive;
        remote_candidates_.push_back({c, source});
        r = remote_candidates_.size() - 1;
        if (pairs_.size() < MAX_PAIRS) {
            Pair p{*l, *r};
            p.priority = pair_priority(local_candidates_[*l], c);
            pairs_.push_back(p);
        }
    }
    // The response goes out and checking begins even when no pair could be made.
    send_response(msg, source, local);
    if (state_ == ConnectionState::New) set_state(ConnectionState::Checking);
    if (!checking_since_) checking_since_ = now;

    auto p = find_pair(local, source);
    // No pair exists, for example after MAX_PAIRS was reached, so nomination and triggering are
    // skipped.
    if (!p) return;
    Pair& pair = pairs_[*p];
    // The controlled side follows USE-CANDIDATE: it nominates at once if the pair already works,
    // and otherwise when its own check succeeds in on_response.
    if (!controlling_ && msg.use_candidate) {
        if (pair.state == PairState::Succeeded)
            set_nominated(*p, now);
        else
            pair.nominate_on_success = true;
    }
    // A failed pair gets another chance. Pairs that are InProgress or Succeeded are not queued
    // again.
    if (pair.state == PairState::Waiting || pair.state == PairState::Failed) {
        pair.state = PairState::Waiting;
        trigger(*p);
    }
}

void Agent::trigger(std::size_t pair) {
    // Each pair sits in the queue at most once.
    if (std::find(triggered_.begin(), triggered_.end(), pair) == triggered_.end())
        triggered_.push_back(pair);
}

void Agent::on_response(const stun::Message& msg, const SocketAddr& source, const SocketAddr& local,
                        Instant now) {
    auto it = std::find_if(transactions_.begin(), transactions_.end(),
                           [&](const Transaction& t) { return t.id == msg.transaction; });
    if (it == transactions_.end()) return;
    Transaction tx = std::move(*it);
    // The transaction is removed before any checks, so a late duplicate response finds nothing.
    transactions_.erase(it);
    Pair& pair = pairs_[tx.pair];
    // Any response to the nominating check clears nominating_, so maybe_nominate can try again.
    if (tx.use_candidate) nominating_ = false;

    // Checks must be symmetric: the answer comes from where the check went, to where it left.
    if (source != remote_candidates_[pair.remote].addr || local != local_bases_[pair.local]) {
        // An asymmetric reply fails a connectivity check; a consent check leaves the pair state
        // alone.
        if (!tx.consent) pair.state = PairState::Failed;
        return;
    }
    if (msg.cls == stun::Class::Error) {
        // A 487 on a connectivity check flips our role, re-ranks every pair and retries this one.
        // Other errors fail the pair, and errors on consent checks change nothing.
        if (msg.error_code && msg.error_code->code == 487 && !tx.consent) {
            controlling_ = !controlling_;
            recompute_priorities();
            pair.state = PairState::Waiting;
            trigger(tx.pair);
        } else if (!tx.consent) {
            pair.state = PairState::Failed;
        }
        return;
    }

    pair.state = PairState::Succeeded;
    pair.last_response = now;
    // Only a success on the nominated pair pushes the consent deadline forward, whatever the kind
    // of check.
    if (nominated_ && *nominated_ == tx.pair) consent_deadline_ = now + timing_.consent_timeout;
    if (controlling_ && tx.use_candidate) {
        set_nominated(tx.pair, now);
    } else if (!controlling_ && pair.nominate_on_success) {
        set_nominated(tx.pair, now);
    }
    // Tried after every success, so nomination can happen as soon as no better pair is pending.
    maybe_nominate(now);
}

void Agent::maybe_nominate(Instant now) {
    // Only the controlling side nominates, once, with remote credentials known and no nominating
    // check outstanding.
    if (!controlling_ || nominated_ || nominating_ || !remote_) return;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < pairs_.size(); ++i)
        if (pairs_[i].state == PairState::Succeeded &&
            (!best || pairs_[i].priority > pairs_[*best].priority))
            best = i;
    if (!best) return;
    // Wait a little while a better pair is still being checked.
    bool better_pending = false;
    // A Succeeded pair always has last_response, since on_response sets both together.
    Instant first_success = *pairs_[*best].last_response;
    for (const auto& p : pairs_) {
        if (p.state == PairState::Succeeded && p.last_response && *p.last_response < first_success)
            first_success = *p.last_response;
        if ((p.state == PairState::Waiting || p.state == PairState::InProgress) &&
            p.priority > pairs_[*best].priority)
            better_pending = true;
    }
    // Example: the earliest last response at 1.00 s with a better pair still pending delays
    // nomination until 1.20 s, unless that pair finishes first.
    if (better_pending && now < first_success + NOMINATION_GRACE) return;
    nominating_ = true;
    // Sends the best pair a check with USE-CANDIDATE; nominating_ blocks a second one until a
    // response or a timeout.
    start_check(*best, now, true, false);
}

void Agent::set_nominated(std::size_t pair, Instant now) {
    // Consent timers restart only when the nominated pair changes, not on a repeat nomination of
    // the same pair.
    bool changed = !nominated_ || *nominated_ != pair;
    if (nominated_) pairs_[*nominated_].nominated = false;
    nominated_ = pair;
    pairs_[pair].nominated = true;
    nominating_ = false;
    if (changed) {
        next_consent_ = now + consent_delay();
        consent_deadline_ = now + timing_.consent_timeout;
    }
    set_state(ConnectionState::Connected);
}

void Agent::set_state(ConnectionState s) {
    // Disconnected is final, and a repeated state is not queued again; every real change is queued
    // for poll_state.
    if (state_ == s || state_ == ConnectionState::Disconnected) return;
    state_ = s;
    state_events_.push_back(s);
}

Duration Agent::consent_delay() {
    // RFC 7675: uniformly between 0.8 and 1.2 times the interval. Without a random source
    // the agent cannot go on safely: it fails.
    auto draw = random::value<std::uint16_t>();
    if (!draw) {
        set_state(ConnectionState::Disconnected);
        return timing_.consent_interval;
    }
    // r runs from 0 to 0.999, so the delay spans 0.8 to about 1.2 times the interval; with a 5 s
    // interval and r = 0.5 it is exactly 5 s. A failed draw sets Disconnected and still returns
    // the plain interval.
    auto r = double(*draw % 1000) / 1000.0;
    return std::chrono::duration_cast<Duration>(timing_.consent_interval * (0.8 + 0.4 * r));
}

void Agent::start_check(std::size_t p, Instant now, bool use_candidate, bool consent) {
    Pair& pair = pairs_[p];
    const auto& lc = local_candidates_[pair.local];
    auto transaction = stun::random_transaction_id();
    if (!transaction) {
        // Predictable transaction ids would let an off-path sender forge responses.
        set_state(ConnectionState::Disconnected);
        return;
    }
    stun::Message m;
    m.cls = stun::Class::Request;
    m.transaction = *transaction;
    // Needs remote_ set, since both the username and the signing key come from it; the peer's
    // ufrag comes first.
    m.username = remote_->ufrag + ":" + local_.ufrag;
    // Shifting drops the component byte and the cast drops the type byte, which leaves the local
    // preference. For 2130706431 that is 65535, sent as the priority a peer-reflexive candidate
    // from this base would have.
    m.priority = candidate_priority(CandidateType::PeerReflexive, std::uint16_t(lc.priority >> 8));
    if (controlling_)
        m.ice_controlling = tie_breaker_;
    else
        m.ice_controlled = tie_breaker_;
    // USE-CANDIDATE is sent only while controlling, even when requested.
    m.use_candidate = use_candidate && controlling_;

    Transaction tx;
    tx.id = m.transaction;
    tx.pair = p;
    tx.use_candidate = m.use_candidate;
    tx.consent = consent;
    // Encoded once; retransmissions resend these same bytes.
    tx.bytes = stun::encode(m, remote_->pwd);
    tx.transmissions = 1;
    tx.rto = timing_.initial_rto;
    tx.next = now + tx.rto;
    out_.push_back({local_bases_[pair.local], remote_candidates_[pair.remote].addr, tx.bytes});
    transactions_.push_back(std::move(tx));
    // Consent and nomination checks leave a Succeeded pair as it is.
    if (pair.state != PairState::Succeeded) pair.state = PairState::InProgress;
}

void Agent::handle_timeout(Instant now) {
    if (closed_ || state_ == ConnectionState::Disconnected) return;

    // Retransmissions and failed transactions.
    for (std::size_t i = 0; i < transactions_.size();) {
        auto& tx = transactions_[i];
        if (tx.next > now) {
            ++i;
            continue;
        }
        // After max_transmissions the transaction is dropped. Only a connectivity check on an
        // InProgress pair fails it; a lost consent check is covered by consent_deadline_.
        if (tx.transmissions >= timing_.max_transmissions) {
            Pair& pair = pairs_[tx.pair];
            if (tx.use_candidate) nominating_ = false;
            if (!tx.consent && pair.state == PairState::InProgress) pair.state = PairState::Failed;
            transactions_.erase(transactions_.begin() + std::ptrdiff_t(i));
            continue;
        }
        ++tx.transmissions;
        // With initial_rto r the gaps run r, 2r, 4r and so on, up to max_rto.
        tx.rto = std::min(tx.rto * 2, timing_.max_rto);
        tx.next = now + tx.rto;
        const Pair& pair = pairs_[tx.pair];
        out_.push_back({local_bases_[pair.local], remote_candidates_[pair.remote].addr, tx.bytes});
        ++i;
    }

    // Once a pair is nominated only the consent deadline can disconnect; checking_timeout applies
    // only before that.
    if (nominated_) {
        if (consent_deadline_ && now >= *consent_deadline_) {
            // Consent lost (RFC 7675): the peer no longer answers on the nominated pair.
            set_state(ConnectionState::Disconnected);
            return;
        }
        if (next_consent_ && now >= *next_consent_) {
            next_consent_ = now + consent_delay();
            start_check(*nominated_, now, false, true);
        }
    } else if (checking_since_ && now >= *checking_since_ + timing_.checking_timeout) {
        set_state(ConnectionState::Disconnected);
        return;
    }

    // One new check per pacing interval: triggered checks first, then the best waiting pair.
    if (remote_ && now >= next_check_) {
        std::optional<std::size_t> next;
        while (!triggered_.empty() && !next) {
            auto p = triggered_.front();
            triggered_.pop_front();
            if (pairs_[p].state == PairState::Waiting) next = p;
        }
        // With no triggered pair left, the Waiting pair with the highest priority is checked.
        if (!next)
            for (std::size_t i = 0; i < pairs_.size(); ++i)
                if (pairs_[i].state == PairState::Waiting &&
                    (!next || pairs_[i].priority > pairs_[*next].priority))
                    next = i;
        if (next) {
            start_check(*next, now, false, false);
            next_check_ = now + timing_.pacing;
        }
    }
    // Run here as well, so the nomination grace can end on a timer without any response arriving.
    maybe_nominate(now);
}

std::optional<Instant> Agent::poll_timeout() const {
    // Returns the earliest pending deadline, or nothing when the agent is closed, disconnected or
    // idle.
    if (closed_ || state_ == ConnectionState::Disconnected) return std::nullopt;
    std::optional<Instant> t;
    auto take = [&](Instant x) {
        if (!t || x < *t) t = x;
    };
    for (const auto& tx : transactions_)
        take(tx.next);
    if (remote_) {
        bool waiting = !triggered_.empty() ||
                       std::any_of(pairs_.begin(), pairs_.end(),
                                   [](const Pair& p) { return p.state == PairState::Waiting; });
        // The pacing time counts only when there is a pair to check.
        if (waiting) take(next_check_);
    }
    if (nominated_) {
        if (next_consent_) take(*next_consent_);
        if (consent_deadline_) take(*consent_deadline_);
    } else {
        if (checking_since_) take(*checking_since_ + timing_.checking_timeout);
        if (controlling_ && !nominating_) {
            // The end of the nomination grace, when a pair works but a better one is pending.
            for (const auto& p : pairs_)
                if (p.state == PairState::Succeeded && p.last_response)
                    take(*p.last_response + NOMINATION_GRACE);
        }
    }
    return t;
}

std::optional<Transmit> Agent::poll_transmit() {
    // Datagrams come out in the order they were queued.
    if (out_.empty()) return std::nullopt;
    Transmit t = std::move(out_.front());
    out_.pop_front();
    return t;
}

std::optional<ConnectionState> Agent::poll_state() {
    // State changes come out in the order they happened.
    if (state_events_.empty()) return std::nullopt;
    auto s = state_events_.front();
    state_events_.pop_front();
    return s;
}

std::optional<PairAddrs> Agent::nominated_pair() const {
    if (!nominated_) return std::nullopt;
    const auto& p = pairs_[*nominated_];
    return PairAddrs{local_bases_[p.local], remote_candidates_[p.remote].addr};
}

std::optional<PairAddrs> Agent::selected_pair() const {
    if (nominated_) return nominated_pair();
    // Before nomination, the best working pair by priority serves as the provisional choice; with
    // none, nothing is returned.
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < pairs_.size(); ++i)
        if (pairs_[i].state == PairState::Succeeded &&
            (!best || pairs_[i].priority > pairs_[*best].priority))
            best = i;
    if (!best) return std::nullopt;
    const auto& p = pairs_[*best];
    return PairAddrs{local_bases_[p.local], remote_candidates_[p.remote].addr};
}

} // namespace quillmar_webrtc::ice
