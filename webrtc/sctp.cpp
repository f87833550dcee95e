#include "webrtc/sctp.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

namespace quillmar_webrtc::sctp {

using quillmar_base::err;

// What the callbacks of one association reach. Every field is touched under the stack's lock.
struct Association::State {
    struct Partial {
        std::vector<std::uint8_t> data;
        bool discarding = false;
    };
    std::size_t max_receive = 0;
    std::deque<std::vector<std::uint8_t>> out;
    std::deque<Event> events;
    std::map<std::uint16_t, Partial> partial;
    bool up = false;
    bool down = false;
};

std::optional<Ending> assoc_change_ending(std::span<const std::uint8_t> notification) {
    if (notification.size() < sizeof(sctp_assoc_change)) return std::nullopt;
    sctp_assoc_change ac;
    std::memcpy(&ac, notification.data(), sizeof ac);
    switch (ac.sac_state) {
    case SCTP_COMM_UP:
    case SCTP_RESTART:
        return std::nullopt;
    case SCTP_SHUTDOWN_COMP:
        return Ending::Closed;
    default: {
        // SCTP_COMM_LOST or SCTP_CANT_STR_ASSOC: the peer's ABORT when its chunk follows,
        // else usrsctp gave up (retransmissions or INITs unanswered). A phone that loses its
        // network is the second: the path failed, the peer never said goodbye.
        const std::size_t length = std::min<std::size_t>(ac.sac_length, notification.size());
        const bool peer_abort = length >= sizeof(sctp_assoc_change) + 4 &&
                                notification[sizeof ac] == SCTP_ABORT_ASSOCIATION;
        return peer_abort ? Ending::Closed : Ending::Lost;
    }
    }
}

namespace {

// The one usrsctp of the process.
struct Stack {
    std::mutex mu;
    bool initialised = false;
    std::uint64_t next_token = 1;
    std::unordered_map<std::uint64_t, Association::State*> registry;
    std::optional<Instant> last_tick;
};

Stack& stack() {
    // Never destroyed: usrsctp outlives every static destructor.
    static Stack* s = new Stack;
    return *s;
}

void* token_ptr(std::uint64_t token) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(token));
}

Association::State* find(void* token) {
    auto& reg = stack().registry;
    auto it = reg.find(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(token)));
    return it == reg.end() ? nullptr : it->second;
}

// usrsctp writes a packet (inside a call we made, under the lock).
int on_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
    if (auto* st = find(addr)) {
        auto* b = static_cast<const std::uint8_t*>(buffer);
        st->out.emplace_back(b, b + length);
    }
    return 0;
}

void mark_down(Association::State& st, Ending ending) {
    if (st.down) return;
    st.down = true;
    st.events.emplace_back(event::Down{ending});
}

void on_notification(Association::State& st, const std::uint8_t* data, std::size_t len) {
    using Header = decltype(sctp_notification::sn_header);
    if (len < sizeof(Header)) return;
    Header header;
    std::memcpy(&header, data, sizeof header);
    if (header.sn_length > len) return;
    switch (header.sn_type) {
    case SCTP_ASSOC_CHANGE:
        if (auto ending = assoc_change_ending({data, len})) {
            mark_down(st, *ending);
        } else if (len >= sizeof(sctp_assoc_change) && !st.up && !st.down) {
            st.up = true;
            st.events.emplace_back(event::Up{});
        }
        break;
    case SCTP_SHUTDOWN_EVENT:
        // The peer shut down: it sends nothing more.
        mark_down(st, Ending::Closed);
        break;
    case SCTP_STREAM_RESET_EVENT: {
        if (len < sizeof(sctp_stream_reset_event)) return;
        sctp_stream_reset_event ev;
        std::memcpy(&ev, data, sizeof ev);
        std::size_t n = (header.sn_length - sizeof ev) / sizeof(std::uint16_t);
        for (std::size_t i = 0; i < n; ++i) {
            std::uint16_t stream;
            std::memcpy(&stream, data + sizeof ev + i * sizeof stream, sizeof stream);
            if (ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)
                st.events.emplace_back(event::IncomingReset{stream});
            else
                // Done, denied or failed: the request is over either way.
                st.events.emplace_back(event::OutgoingReset{stream});
        }
        break;
    }
    default:
        break;
    }
}

void deliver(Association::State& st, std::uint16_t stream, std::uint32_t ppid,
             std::vector<std::uint8_t> data) {
    switch (ppid) {
    case ppid::STRING:
    case ppid::BINARY:
        st.events.emplace_back(event::Message{stream, ppid == ppid::BINARY, std::move(data)});
        break;
    case ppid::STRING_EMPTY:
    case ppid::BINARY_EMPTY:
        // The one byte that carries an empty message is not part of it.
        st.events.emplace_back(event::Message{stream, ppid == ppid::BINARY_EMPTY, {}});
        break;
    default:
        // Channel-establishment messages (the channels are negotiated out of band), deprecated
        // partial messages and unknown identifiers are not data.
        break;
    }
}

// usrsctp delivers a message, a piece of one, a notification, or the end of the association.
int on_receive(usrsctp_socket_t*, union sctp_sockstore, void* data, std::size_t len,
               struct sctp_rcvinfo info, int flags, void* token) {
    auto* st = find(token);
    if (!st) {
        std::free(data);
        return 1;
    }
    if (!data) {
        // The end of the stream: the peer's SHUTDOWN completed.
        mark_down(*st, Ending::Closed);
        return 1;
    }
    auto* bytes = static_cast<const std::uint8_t*>(data);
    if (flags & MSG_NOTIFICATION) {
        on_notification(*st, bytes, len);
        std::free(data);
        return 1;
    }
    // A message larger than the limit is dropped piece by piece as it arrives: nothing above
    // the limit is ever kept.
    auto& p = st->partial[info.rcv_sid];
    if (!p.discarding) {
        if (p.data.size() + len > st->max_receive) {
            st->events.emplace_back(event::TooLarge{info.rcv_sid, p.data.size() + len});
            p.discarding = true;
            std::vector<std::uint8_t>().swap(p.data);
        } else {
            p.data.insert(p.data.end(), bytes, bytes + len);
        }
    }
    std::free(data);
    if (flags & MSG_EOR) {
        if (!p.discarding) deliver(*st, info.rcv_sid, ntohl(info.rcv_ppid), std::move(p.data));
        st->partial.erase(info.rcv_sid);
    }
    return 1;
}

void init_locked(Stack& s) {
    if (s.initialised) return;
    usrsctp_init_nothreads(0, &on_output, nullptr);
    // No ECN over DTLS, SACKs without waiting when asked, and no heartbeats: ICE consent
    // already watches the path.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_enable_sack_immediately(1);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(0);
    s.initialised = true;
}

// The shared tick: every association's timers advance by the real time since the last one.
void tick_locked(Stack& s, Instant now) {
    if (!s.last_tick) {
        s.last_tick = now;
        return;
    }
    if (now <= *s.last_tick) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *s.last_tick);
    if (ms.count() == 0) return;
    usrsctp_handle_timers(static_cast<std::uint32_t>(std::min<long>(ms.count(), 60000)));
    *s.last_tick += ms;
}

sockaddr_conn conn_addr(std::uint16_t port, std::uint64_t token) {
    sockaddr_conn a{};
    a.sconn_family = AF_CONN;
    a.sconn_port = htons(port);
    a.sconn_addr = token_ptr(token);
    return a;
}

Error setup_error(const char* what) {
    return Error{Error::Kind::Setup, fmt::format("sctp {}: {}", what, std::strerror(errno))};
}

template <class T> bool set(usrsctp_socket_t* s, int level, int name, const T& v) {
    return usrsctp_setsockopt(s, level, name, &v, sizeof v) == 0;
}

} // namespace

Result<std::unique_ptr<Association>, Error> Association::create(const Config& config, Instant now) {
    if (config.max_packet <= COMMON_HEADER + 100)
        return err(Error{Error::Kind::Setup, "sctp packet size too small"});
    std::unique_ptr<Association> a(new Association);
    a->config_ = config;
    a->state_ = std::make_unique<State>();
    a->state_->max_receive = config.max_receive_message;
    a->last_tick_ = now;

    auto& s = stack();
    std::lock_guard lock(s.mu);
    init_locked(s);
    tick_locked(s, now);
    a->token_ = s.next_token++;
    s.registry[a->token_] = a->state_.get();
    usrsctp_register_address(token_ptr(a->token_));
    a->sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &on_receive, nullptr, 0,
                              token_ptr(a->token_));
    if (!a->sock_) return err(setup_error("socket"));

    usrsctp_socket_t* so = a->sock_;
    linger lg{1, 0}; // closing aborts: a destroyed engine leaves nothing behind
    sctp_assoc_value reset{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
    int on = 1;
    // Chromium and usrsctp-based peers use up to 1024 streams each way.
    sctp_initmsg init{1024, 1024, 0, 0};
    // A short minimum retransmission time-out: the peers are interactive and the path is
    // usually short; the initial one stays at the RFC's 1 s for the INIT.
    sctp_rtoinfo rto{SCTP_FUTURE_ASSOC, 1000, 10000, 200};
    int sndbuf = int(config.send_buffer), rcvbuf = int(config.receive_buffer);
    sctp_assocparams assoc{};
    assoc.sasoc_assoc_id = SCTP_FUTURE_ASSOC;
    assoc.sasoc_asocmaxrxt = config.max_retransmits.value_or(0); // 0: left as it is
    if (usrsctp_set_non_blocking(so, 1) != 0 || !set(so, SOL_SOCKET, SO_LINGER, lg) ||
        !set(so, SOL_SOCKET, SO_SNDBUF, sndbuf) || !set(so, SOL_SOCKET, SO_RCVBUF, rcvbuf) ||
        !set(so, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) ||
        !set(so, IPPROTO_SCTP, SCTP_NODELAY, on) || !set(so, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) ||
        !set(so, IPPROTO_SCTP, SCTP_INITMSG, init) || !set(so, IPPROTO_SCTP, SCTP_RTOINFO, rto) ||
        (config.max_retransmits && !set(so, IPPROTO_SCTP, SCTP_ASSOCINFO, assoc)))
        return err(setup_error("socket option"));
    for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_SHUTDOWN_EVENT, SCTP_STREAM_RESET_EVENT}) {
        sctp_event ev{SCTP_FUTURE_ASSOC, type, 1};
        if (!set(so, IPPROTO_SCTP, SCTP_EVENT, ev)) return err(setup_error("event"));
    }
    auto local = conn_addr(config.local_port, a->token_);
    if (usrsctp_bind(so, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return err(setup_error("bind"));
    auto remote = conn_addr(config.remote_port, a->token_);
    if (usrsctp_connect(so, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
        errno != EINPROGRESS)
        return err(setup_error("connect"));
    // Every packet must fit one DTLS record of one datagram; usrsctp's path MTU leaves out the
    // SCTP common header. With AES-GCM DTLS 1.2 (13-byte record header, 8-byte explicit nonce,
    // 16-byte tag) a 1200-byte datagram carries 1163 bytes: an MTU of 1151.
    sctp_paddrparams pp{};
    std::memcpy(&pp.spp_address, &remote, sizeof remote);
    pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
    pp.spp_flags = SPP_PMTUD_DISABLE;
    pp.spp_pathmtu = std::uint32_t(config.max_packet - COMMON_HEADER);
    if (!set(so, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp)) return err(setup_error("path mtu"));
    return a;
}

Association::~Association() {
    auto& s = stack();
    std::lock_guard lock(s.mu);
    // Out of the registry first: what usrsctp says while closing (the ABORT) and whatever the
    // peer sends later finds no one.
    s.registry.erase(token_);
    if (sock_) usrsctp_close(sock_);
    usrsctp_deregister_address(token_ptr(token_));
}

void Association::handle_packet(std::span<const std::uint8_t> packet, Instant now) {
    auto& s = stack();
    std::lock_guard lock(s.mu);
    tick_locked(s, now);
    usrsctp_conninput(token_ptr(token_), packet.data(), packet.size(), 0);
}

void Association::handle_timeout(Instant now) {
    {
        auto& s = stack();
        std::lock_guard lock(s.mu);
        tick_locked(s, now);
    }
    last_tick_ = now;
    flush_resets();
}

std::optional<Instant> Association::next_timeout() const {
    {
        std::lock_guard lock(stack().mu);
        if (state_->down) return std::nullopt;
    }
    if (!last_tick_) return std::nullopt;
    return *last_tick_ + TICK;
}

bool Association::established() const {
    std::lock_guard lock(stack().mu);
    return state_->up && !state_->down;
}

Result<void, Error> Association::send(std::uint16_t stream, const Delivery& delivery, bool binary,
                                      std::span<const std::uint8_t> data) {
    if (config_.max_send_message && data.size() > config_.max_send_message)
        return err(
            Error{Error::Kind::TooLarge, fmt::format("{} bytes, the peer accepts {}", data.size(),
                                                     config_.max_send_message)});
    std::uint32_t ppid = binary ? (data.empty() ? ppid::BINARY_EMPTY : ppid::BINARY)
                                : (data.empty() ? ppid::STRING_EMPTY : ppid::STRING);
    static const std::uint8_t ZERO = 0;
    const void* bytes = data.empty() ? &ZERO : data.data();
    std::size_t len = data.empty() ? 1 : data.size();

    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = stream;
    spa.sendv_sndinfo.snd_flags = SCTP_EOR | (delivery.ordered ? 0 : SCTP_UNORDERED);
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    if (delivery.max_retransmits) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = *delivery.max_retransmits;
    }
    std::lock_guard lock(stack().mu);
    if (!state_->up || state_->down)
        return err(Error{Error::Kind::NotOpen, "the association is not up"});
    errno = 0;
    auto n = usrsctp_sendv(sock_, bytes, len, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    if (n == static_cast<ssize_t>(len)) return {};
    if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN))
        return err(Error{Error::Kind::BufferFull, "send buffer full"});
    return err(Error{Error::Kind::Failed,
                     fmt::format("send failed: {}", n < 0 ? std::strerror(errno) : "partial")});
}

void Association::reset_stream(std::uint16_t stream) {
    resets_.push_back(stream);
    flush_resets();
}

void Association::flush_resets() {
    if (reset_in_flight_ || resets_.empty()) return;
    std::vector<std::uint8_t> buf(sizeof(sctp_reset_streams) +
                                  resets_.size() * sizeof(std::uint16_t));
    auto* r = reinterpret_cast<sctp_reset_streams*>(buf.data());
    r->srs_assoc_id = SCTP_ALL_ASSOC;
    r->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    r->srs_number_streams = std::uint16_t(resets_.size());
    for (std::size_t i = 0; i < resets_.size(); ++i)
        r->srs_stream_list[i] = resets_[i];
    std::lock_guard lock(stack().mu);
    if (!state_->up || state_->down) return;
    // Refused while another request is in flight: kept for the next try.
    if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(),
                           socklen_t(buf.size())) == 0) {
        reset_in_flight_ = true;
        resets_.clear();
    }
}

void Association::shutdown() {
    std::lock_guard lock(stack().mu);
    if (state_->up && !state_->down) usrsctp_shutdown(sock_, SHUT_WR);
}

std::optional<std::vector<std::uint8_t>> Association::poll_packet() {
    std::lock_guard lock(stack().mu);
    if (state_->out.empty()) return std::nullopt;
    auto p = std::move(state_->out.front());
    state_->out.pop_front();
    return p;
}

std::optional<Event> Association::poll_event() {
    std::optional<Event> e;
    {
        std::lock_guard lock(stack().mu);
        if (state_->events.empty()) return std::nullopt;
        e = std::move(state_->events.front());
        state_->events.pop_front();
    }
    if (std::holds_alternative<event::OutgoingReset>(*e)) {
        reset_in_flight_ = false;
        flush_resets();
    }
    return e;
}

} // namespace quillmar_webrtc::sctp
