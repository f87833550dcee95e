#include "host/agent_refresh.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/sync/watch.h"
#include "host/netinfo.h"
#include "host/state.h"

namespace quillmar_host::agent {

namespace {
constexpr const char* TARGET = "quillmar_host::agent";
}

bool advertising_enabled(state::AppState& state) {
    return state.config.mdns && !state.tailnet_only() && !state.config.listen.is_loopback();
}

std::vector<IpAddr> advert_addrs(bool enabled, std::span<const IpAddr> addrs) {
    if (!enabled) return {};
    auto out = netinfo::lan_addrs(addrs);
    // IpAddr orders by family (IPv4 first), then by its bytes.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::optional<mdns::Advertisement> advertise(state::AppState& state, std::uint16_t port,
                                             std::span<const IpAddr> addrs) {
    auto made = mdns::advertise(state.identity.host_id, state.config.name, port, addrs);
    if (!made) {
        QLOG_WARN(TARGET, "mDNS advertisement failed", {"error", made.error().to_string()});
        return std::nullopt;
    }
    return std::move(*made);
}

boost::asio::awaitable<void> refresh_addrs(std::shared_ptr<state::AppState> state,
                                           std::uint16_t port) {
    return refresh_addrs(std::move(state), port, REFRESH_INTERVAL, advertise);
}

boost::asio::awaitable<void> refresh_addrs(std::shared_ptr<state::AppState> state,
                                           std::uint16_t port, std::chrono::milliseconds interval,
                                           Advertiser advertiser) {
    auto stop = state->shutdown.subscribe();
    // A stop sent before this task first ran is older than the subscription (see server::serve).
    if (stop.borrow()) co_return;
    auto current = advert_addrs(advertising_enabled(*state), state->local_addrs());
    auto live = advertiser(*state, port, current);
    for (;;) {
        // Either the watch changed (whatever to) or its sender is gone: both end the loop.
        if (co_await stop.changed_within(interval)) break;
        state->refresh_addrs();
        auto wanted = advert_addrs(advertising_enabled(*state), state->local_addrs());
        if (wanted == current) continue;
        QLOG_INFO(TARGET, "LAN addresses changed; re-announcing over mDNS",
                  {"wanted", fmt::format("[{}]", fmt::join(wanted, ", "))});
        // The old registration is withdrawn and its responder stopped before a new one starts.
        live.reset();
        live = advertiser(*state, port, wanted);
        current = std::move(wanted);
    }
    live.reset();
}

} // namespace quillmar_host::agent
