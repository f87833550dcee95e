#include "host/mdns.h"

#include <cstring>
#include <mutex>

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>
#include <fmt/format.h>

#include "base/log.h"
#include "host/netinfo.h"

namespace quillmar_host::mdns {

namespace {

constexpr const char* TARGET = "quillmar_host::mdns";
// Avahi takes the type without the domain, and the domain on its own.
constexpr const char* AVAHI_TYPE = "_quillmar._tcp";

// Avahi's own messages go through the host's log: its errors and warnings (a socket it cannot
// bind, another mDNS stack on the machine) as warnings, the rest at debug level.
void avahi_log(AvahiLogLevel level, const char* text) {
    if (level <= AVAHI_LOG_WARN)
        QLOG_WARN(TARGET, "mDNS responder", {"detail", text});
    else
        QLOG_DEBUG(TARGET, "mDNS responder", {"detail", text});
}

void route_avahi_log() {
    static std::once_flag once;
    std::call_once(once, [] { avahi_set_log_function(avahi_log); });
}

std::string take_avahi_string(char* s) {
    std::string out = s ? s : "";
    avahi_free(s);
    return out;
}

// A failure of the responder after it started: the same event as a failure to start.
void warn_failed(int avahi_error) {
    QLOG_WARN(TARGET, "mDNS advertisement failed",
              {"error", fmt::format("mdns: {}", avahi_strerror(avahi_error))});
}

AvahiAddress to_avahi(const IpAddr& a) {
    AvahiAddress out{};
    if (a.is_v4()) {
        out.proto = AVAHI_PROTO_INET;
        std::memcpy(&out.data.ipv4.address, a.bytes().data(), 4);
    } else {
        out.proto = AVAHI_PROTO_INET6;
        std::memcpy(out.data.ipv6.address, a.bytes().data(), 16);
    }
    return out;
}

} // namespace

std::vector<std::pair<std::string, std::string>> txt(std::string_view host_id,
                                                     std::string_view name) {
    return {{"v", "1"}, {"id", std::string(host_id)}, {"n", std::string(name)}};
}

// Lives on the poll thread once it runs: the callbacks are called there with the poll lock
// held, and every other thread takes that lock before touching the server or these fields.
struct Responder::Impl {
    Service service;
    std::string instance; // after renames
    std::string host;     // the label, after renames
    AvahiThreadedPoll* poll = nullptr;
    AvahiServer* server = nullptr;
    // The host's address records and the service apart: a conflict tells which name to change.
    AvahiSEntryGroup* host_group = nullptr;
    AvahiSEntryGroup* service_group = nullptr;
    bool running = false;
    bool established = false;

    ~Impl() {
        if (running) {
            avahi_threaded_poll_lock(poll);
            withdraw();
            avahi_threaded_poll_unlock(poll);
            avahi_threaded_poll_stop(poll);
        } else {
            withdraw();
        }
        // With the thread stopped the server is ours alone; freeing it sends what is queued,
        // the goodbyes among it.
        if (server) avahi_server_free(server);
        if (poll) avahi_threaded_poll_free(poll);
    }

    void withdraw() {
        if (service_group) avahi_s_entry_group_free(service_group);
        if (host_group) avahi_s_entry_group_free(host_group);
        service_group = host_group = nullptr;
        established = false;
    }

    std::string host_fqdn() const { return host + ".local"; }

    // Adds the address records under the current host name; 0 or an Avahi error.
    int add_host(AvahiServer* s) {
        if (!host_group) host_group = avahi_s_entry_group_new(s, host_cb, this);
        if (!host_group) return avahi_server_errno(s);
        const auto fqdn = host_fqdn();
        for (const auto& a : service.addrs) {
            auto addr = to_avahi(a);
            // No reverse-lookup records: the machine's own responder may already own those.
            int r = avahi_server_add_address(s, host_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                             AVAHI_PUBLISH_NO_REVERSE, fqdn.c_str(), &addr);
            if (r < 0) return r;
        }
        return avahi_s_entry_group_commit(host_group);
    }

    int add_service(AvahiServer* s) {
        if (!service_group) service_group = avahi_s_entry_group_new(s, service_cb, this);
        if (!service_group) return avahi_server_errno(s);
        AvahiStringList* strings = nullptr;
        for (const auto& [k, v] : service.txt)
            strings = avahi_string_list_add_pair(strings, k.c_str(), v.c_str());
        const auto fqdn = host_fqdn();
        int r = avahi_server_add_service_strlst(
            s, service_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
            instance.c_str(), AVAHI_TYPE, nullptr, fqdn.c_str(), service.port, strings);
        avahi_string_list_free(strings);
        if (r < 0) return r;
        return avahi_s_entry_group_commit(service_group);
    }

    int publish(AvahiServer* s) {
        int r = add_host(s);
        return r < 0 ? r : add_service(s);
    }

    void republish(AvahiServer* s) {
        if (host_group) avahi_s_entry_group_reset(host_group);
        if (service_group) avahi_s_entry_group_reset(service_group);
        established = false;
        if (int r = publish(s); r < 0) warn_failed(r);
    }

    static void server_cb(AvahiServer* s, AvahiServerState state, void* self) {
        auto* me = static_cast<Impl*>(self);
        switch (state) {
        case AVAHI_SERVER_RUNNING:
            // A server name change empties every group; publish again once it settles.
            if (me->service_group && avahi_s_entry_group_is_empty(me->service_group))
                me->republish(s);
            break;
        case AVAHI_SERVER_COLLISION: {
            auto next =
                take_avahi_string(avahi_alternative_host_name(avahi_server_get_host_name(s)));
            avahi_server_set_host_name(s, next.c_str());
            break;
        }
        case AVAHI_SERVER_FAILURE:
            warn_failed(avahi_server_errno(s));
            break;
        default:
            break;
        }
    }

    static void host_cb(AvahiServer* s, AvahiSEntryGroup*, AvahiEntryGroupState state, void* self) {
        auto* me = static_cast<Impl*>(self);
        if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
        auto next = take_avahi_string(avahi_alternative_host_name(me->host.c_str()));
        QLOG_INFO(TARGET, "mDNS host name in use; renamed", {"from", me->host_fqdn() + "."},
                  {"to", next + ".local."});
        me->host = std::move(next);
        // The service names the host, so both are published again.
        me->republish(s);
    }

    static void service_cb(AvahiServer* s, AvahiSEntryGroup* g, AvahiEntryGroupState state,
                           void* self) {
        auto* me = static_cast<Impl*>(self);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            me->established = true;
            QLOG_INFO(TARGET, "mDNS service established", {"name", me->fullname()},
                      {"host", me->host_fqdn() + "."}, {"port", me->service.port});
            break;
        case AVAHI_ENTRY_GROUP_COLLISION: {
            auto next = take_avahi_string(avahi_alternative_service_name(me->instance.c_str()));
            QLOG_INFO(TARGET, "mDNS service name in use; renamed", {"from", me->fullname()},
                      {"to", next + "." + std::string(SERVICE_TYPE)});
            me->instance = std::move(next);
            avahi_s_entry_group_reset(g);
            if (int r = me->add_service(s); r < 0) warn_failed(r);
            break;
        }
        case AVAHI_ENTRY_GROUP_FAILURE:
            warn_failed(avahi_server_errno(s));
            break;
        default:
            break;
        }
    }

    std::string fullname() const { return instance + "." + std::string(SERVICE_TYPE); }
};

Responder::Responder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Responder::~Responder() = default;

quillmar_base::Result<std::unique_ptr<Responder>, std::string> Responder::start(Service service) {
    using quillmar_base::err;
    route_avahi_log();
    for (const auto& [k, v] : service.txt)
        if (k.size() + 1 + v.size() > MAX_TXT_ENTRY)
            return err(fmt::format("{}: TXT entry \"{}\" is {} bytes, at most {}",
                                   avahi_strerror(AVAHI_ERR_INVALID_RECORD), k,
                                   k.size() + 1 + v.size(), MAX_TXT_ENTRY));

    auto impl = std::make_unique<Impl>();
    impl->instance = service.instance;
    impl->host = service.host.substr(0, service.host.find('.'));
    impl->service = std::move(service);

    impl->poll = avahi_threaded_poll_new();
    if (!impl->poll) return err(std::string(avahi_strerror(AVAHI_ERR_NO_MEMORY)));

    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.host_name = avahi_strdup(impl->host.c_str());
    // Only what this host says of itself: no records for the machine, its other addresses or
    // its domain; and no exclusive use of port 5353, so a system responder keeps running.
    config.publish_hinfo = 0;
    config.publish_addresses = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.enable_wide_area = 0;
    config.enable_reflector = 0;
    config.disallow_other_stacks = 0;
    config.use_ipv4 = 1;
    config.use_ipv6 = 1;
    int error = 0;
    impl->server = avahi_server_new(avahi_threaded_poll_get(impl->poll), &config, Impl::server_cb,
                                    impl.get(), &error);
    avahi_server_config_free(&config);
    if (!impl->server) return err(std::string(avahi_strerror(error)));

    // Registered before the thread runs: no lock is needed yet, and a refusal is reported here.
    if (int r = impl->publish(impl->server); r < 0) return err(std::string(avahi_strerror(r)));

    if (avahi_threaded_poll_start(impl->poll) < 0)
        return err(std::string(avahi_strerror(AVAHI_ERR_FAILURE)));
    impl->running = true;
    return std::unique_ptr<Responder>(new Responder(std::move(impl)));
}

void Responder::unregister() {
    avahi_threaded_poll_lock(impl_->poll);
    impl_->withdraw();
    avahi_threaded_poll_unlock(impl_->poll);
}

std::string Responder::fullname() const {
    avahi_threaded_poll_lock(impl_->poll);
    auto name = impl_->fullname();
    avahi_threaded_poll_unlock(impl_->poll);
    return name;
}

std::string Responder::host_name() const {
    avahi_threaded_poll_lock(impl_->poll);
    auto name = impl_->host_fqdn() + ".";
    avahi_threaded_poll_unlock(impl_->poll);
    return name;
}

bool Responder::established() const {
    avahi_threaded_poll_lock(impl_->poll);
    bool e = impl_->established;
    avahi_threaded_poll_unlock(impl_->poll);
    return e;
}

HostResult<std::optional<Advertisement>> advertise(std::string_view host_id, std::string_view name,
                                                   std::uint16_t port,
                                                   std::span<const IpAddr> addrs) {
    if (addrs.empty()) return std::optional<Advertisement>{};
    const auto label = netinfo::dns_label(name);
    Service service{
        label, label + ".local.", port, {addrs.begin(), addrs.end()}, txt(host_id, name)};
    auto responder = Responder::start(std::move(service));
    if (!responder)
        return quillmar_base::err(
            error::HostError::message(fmt::format("mdns: {}", responder.error())));
    auto fullname = label + "." + std::string(SERVICE_TYPE);
    return std::optional<Advertisement>(Advertisement{std::move(fullname), std::move(*responder)});
}

} // namespace quillmar_host::mdns
