// `doctor`: what the host needs, checked from the command line with or without a running agent.
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "host/commands.h"
#include "host/config.h"
#include "host/control/client.h"
#include "host/control/executor.h"
#include "host/netinfo.h"
#include "proto/netfilter.h"

namespace quillmar_host::commands {

namespace asio = boost::asio;
using grants::Check;
using grants::CheckStatus;
using nlohmann::json;

namespace {

// Counts Fail rows as they are printed; Ok and Info rows never count. The total picks the closing
// summary and doctor's return value.
struct Rows {
    unsigned failures = 0;

    void print(const Check& row) {
        if (row.status == CheckStatus::Fail) ++failures;
        std::string line =
            fmt::format("[{}] {}: {}\n", grants::tag(row.status), row.name, row.detail);
        std::fputs(line.c_str(), stdout);
    }
};

// Gives nullopt both for a missing key and for a non-boolean value, so 1 or "true" is rejected
// rather than converted.
std::optional<bool> read_bool(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Accepts either an object with the three named booleans or an array of exactly three booleans, in
// the order screen recording, accessibility, post events. Any missing, extra or non-boolean entry
// gives nullopt.
std::optional<grants::TccState> read_tcc(const json& tcc) {
    if (tcc.is_object()) {
        auto sr = read_bool(tcc, "screenRecording");
        auto ax = read_bool(tcc, "accessibility");
        auto pe = read_bool(tcc, "postEvents");
        if (!sr || !ax || !pe) return std::nullopt;
        return grants::TccState{*sr, *ax, *pe};
    }
    if (tcc.is_array() && tcc.size() == 3 && tcc[0].is_boolean() && tcc[1].is_boolean() &&
        tcc[2].is_boolean())
        return grants::TccState{tcc[0].get<bool>(), tcc[1].get<bool>(), tcc[2].get<bool>()};
    return std::nullopt;
}

// Whether an agent could listen on the default port; the probe closes at once.
bool default_port_free() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(asio::ip::tcp::v4(), ec);
    if (ec) return false;
    // With reuse_address set, a port held only by lingering closed connections still binds, so
    // only a live listener marks it in use. Any failure, even in open, also reports it as in use.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return false;
    acceptor.bind({asio::ip::address_v4::any(), config::DEFAULT_PORT}, ec);
    return !ec;
}

// Writes the row's status through `status`. A path that cannot be examined counts as not yet
// created and passes. An existing one passes only with mode exactly 0700, so 0755 gives Fail with
// "mode 755".
std::string dir_row_detail(const std::filesystem::path& dir, CheckStatus& status) {
    std::error_code ec;
    auto st = std::filesystem::status(dir, ec);
    if (ec || !std::filesystem::exists(st)) {
        status = CheckStatus::Ok;
        return fmt::format("{} (not created yet)", dir.string());
    }
    auto bits = static_cast<unsigned>(st.permissions()) & 0777u;
    status = bits == 0700u ? CheckStatus::Ok : CheckStatus::Fail;
    return fmt::format("{} mode {:o}", dir.string(), bits);
}

} // namespace

// Any missing or malformed field gives nullopt, which makes permission_checks fall back to this
// process's own grants.
std::optional<std::pair<grants::TccState, std::uint32_t>>
agent_tcc(const control::Response& status) {
    if (!status.data || !status.data->is_object()) return std::nullopt;
    const json& data = *status.data;
    auto tcc = data.find("tcc");
    auto pid = data.find("pid");
    if (tcc == data.end() || pid == data.end()) return std::nullopt;
    auto state = read_tcc(*tcc);
    if (!state) return std::nullopt;
    if (!pid->is_number_integer()) return std::nullopt;
    // nlohmann::json keeps a non-negative parsed integer as unsigned and a negative one as signed,
    // so both branches bound the pid to uint32: -1 or 4294967296 gives nullopt, 812 passes.
    if (pid->is_number_unsigned()) {
        auto v = pid->get<std::uint64_t>();
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return std::pair{*state, static_cast<std::uint32_t>(v)};
    }
    auto v = pid->get<std::int64_t>();
    if (v < 0 || v > std::int64_t(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
    return std::pair{*state, static_cast<std::uint32_t>(v)};
}

// Judges the agent's grants when its reply was parsed. Otherwise it queries this process's grants
// and labels them with its own pid and bundle flag.
std::vector<Check>
permission_checks(const std::optional<std::pair<grants::TccState, std::uint32_t>>& agent) {
    if (agent) return grants::doctor_checks(agent->first, grants::FromAgent{agent->second});
    auto g = control::server::grants_now();
    return grants::doctor_checks(
        grants::TccState{g.screen_recording, g.accessibility, g.post_events},
        grants::FromThisProcess{static_cast<std::uint32_t>(::getpid()),
                                grants::running_from_bundle()});
}

// Prints rows in a fixed order: permissions, the tailnet and other addresses, the agent, then the
// two directories. The result is true when at least one row failed.
asio::awaitable<bool> doctor(const paths::Paths& paths) {
    control::Request request{control::Request::Status{}};
    auto reply = co_await control::client::request_at(paths.control_socket(), request);
    Rows rows;

    std::optional<std::pair<grants::TccState, std::uint32_t>> agent;
    if (reply) agent = agent_tcc(*reply);
    for (const auto& row : permission_checks(agent))
        rows.print(row);

    // Flushes the rows so far before the next step runs, so they come out ahead of it.
    std::fflush(stdout);
    unlock_password_info();

    const auto addrs = netinfo::local_addrs();
    std::optional<quillmar_base::IpAddr> tailnet;
    for (const auto& a : addrs) {
        if (!a.is_v4()) continue;
        auto b = a.v4_bytes();
        if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) {
            tailnet = a;
            break;
        }
    }
    rows.print(tailnet ? Check{"tailnet address", tailnet->to_string(), CheckStatus::Ok}
                       : Check{"tailnet address", "none (only LAN / loopback reachable)",
                               CheckStatus::Fail});
    // IPv4 127.x.x.x and IPv6 ::1 are skipped. Each other address is printed indented with its
    // netfilter class and is never counted as a row.
    for (const auto& a : addrs) {
        if (a.is_v4() && a.v4_bytes()[0] == 127) continue;
        if (a.is_v6() && a == *quillmar_base::IpAddr::parse("::1")) continue;
        std::string line = fmt::format("       address {} ({})\n", a.to_string(),
                                       quillmar_proto::netfilter::to_string(
                                           quillmar_proto::netfilter::classify(a.canonical())));
        std::fputs(line.c_str(), stdout);
    }

    if (reply) {
        std::string detail;
        // Puts the status data on one line; invalid UTF-8 is replaced instead of making dump
        // throw.
        if (reply->data) detail = reply->data->dump(-1, ' ', false, json::error_handler_t::replace);
        // A reply with ok false still shows a running agent but fails the row.
        rows.print({"agent", std::move(detail), reply->ok ? CheckStatus::Ok : CheckStatus::Fail});
    } else {
        // Without a reply, the row passes only when the default port could be bound.
        bool free = default_port_free();
        rows.print({"agent",
                    fmt::format("not running; port {} {}", config::DEFAULT_PORT,
                                free ? "free" : "IN USE by another process"),
                    free ? CheckStatus::Ok : CheckStatus::Fail});
    }

    for (auto [name, dir] : {std::pair{"state dir", paths.data_dir}, {"log dir", paths.log_dir}}) {
        CheckStatus status = CheckStatus::Ok;
        std::string detail = dir_row_detail(dir, status);
        rows.print({name, std::move(detail), status});
    }

    std::fputs(rows.failures == 0 ? "All checks passed.\n" : "Some checks failed.\n", stdout);
    std::fflush(stdout);
    co_return rows.failures > 0;
}

} // namespace quillmar_host::commands
