// The command line of quillmar-host: one executable that is both the host and its own client.
// Every name, value name, default and help text handed to the parser is fixed here, and so is the
// one mapping from the options of `run` to the run configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ip.h"
#include "host/config.h"

namespace quillmar_host::cli {

// The options of `run`.
struct RunOpts {
    bool synthetic = false;
    bool tailnet_only = false;
    std::uint16_t port = config::DEFAULT_PORT;
    quillmar_base::IpAddr listen = quillmar_base::IpAddr::v6({});
    bool no_tray = false;
    bool no_mdns = false;
    bool no_notify = false;
    std::optional<std::string> name;
    std::optional<std::string> dns;

    // The run configuration these options ask for: the name cleaned like a device name (or the
    // computer name), the fixed idle time-out and session cap, and the switches turned round.
    config::HostConfig to_config_with() const;

    friend bool operator==(const RunOpts&, const RunOpts&) = default;
};

struct DevicesCmd {
    enum class Kind { List, Revoke, Perm };
    Kind kind = Kind::List;
    std::string id;                   // revoke, perm
    std::vector<std::string> changes; // perm: one or more, parsed by the subcommand

    friend bool operator==(const DevicesCmd&, const DevicesCmd&) = default;
};

enum class UnlockCmd { Set, Clear, Status };

// One subcommand and the fields its record keeps; the others stay at their defaults.
struct Cmd {
    enum class Kind {
        Run,
        Pair,
        Approve,
        Deny,
        Pending,
        Devices,
        Sessions,
        Kick,
        KillAll,
        Resume,
        TailnetOnly,
        UnlockPassword,
        Doctor,
        Status,
        Stats,
        Quit,
    };
    Kind kind = Kind::Run;
    RunOpts run;                          // run
    bool json = false;                    // pair
    std::string sas;                      // approve, deny
    std::string id;                       // kick
    std::string mode;                     // tailnet-only: "on" or "off"
    DevicesCmd devices;                   // devices
    UnlockCmd unlock = UnlockCmd::Status; // unlock-password

    friend bool operator==(const Cmd&, const Cmd&) = default;
};

// The subcommand's name as typed ("kill-all", "unlock-password", ...).
const char* name(Cmd::Kind kind);

struct Cli {
    std::optional<Cmd> cmd; // absent: run the host with every option at its default
};

// What parsing a command line came to: a `Cli` to act on, or the exit status of a parser that has
// already answered (0 after help or the version on standard output; 2 after a usage error on
// standard error).
struct Parsed {
    std::optional<Cli> cli;
    int exit_status = 0;
};

// Parses `args` (the process arguments, program name first; its file name names the program in
// messages). Help, version and usage errors are written here.
Parsed parse(const std::vector<std::string>& args);

} // namespace quillmar_host::cli
