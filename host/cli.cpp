#include "host/cli.h"

#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/decimal.h"
#include "host/netinfo.h"
#include "host/version.h"
#include "proto/validate.h"

namespace quillmar_host::cli {

namespace {

struct KindName {
    Cmd::Kind kind;
    const char* name;
    const char* help;
};

// Declaration order is the order of the generated help.
constexpr KindName SUBCOMMANDS[] = {
    {Cmd::Kind::Run, "run", "Run the agent (menu bar unless --no-tray)"},
    {Cmd::Kind::Pair, "pair", "Show a pairing QR (valid 5 minutes, single use)"},
    {Cmd::Kind::Approve, "approve", "Approve the pending pairing whose code matches"},
    {Cmd::Kind::Deny, "deny", "Deny the pending pairing whose code matches"},
    {Cmd::Kind::Pending, "pending", "List pending pairing requests"},
    {Cmd::Kind::Devices, "devices", "Manage paired devices"},
    {Cmd::Kind::Sessions, "sessions", "List live sessions"},
    {Cmd::Kind::Kick, "kick", "Disconnect a session (`all` for every session)"},
    {Cmd::Kind::KillAll, "kill-all", "Disconnect everything and pause pairing and new sessions"},
    {Cmd::Kind::Resume, "resume", "Undo kill-all"},
    {Cmd::Kind::TailnetOnly, "tailnet-only",
     "Only accept tailnet peers (`on`) or also the LAN (`off`)"},
    {Cmd::Kind::UnlockPassword, "unlock-password",
     "Manage the unlock password kept in the Keychain"},
    {Cmd::Kind::Doctor, "doctor", "Check permissions, addresses and the port"},
    {Cmd::Kind::Status, "status", "Agent status"},
    {Cmd::Kind::Stats, "stats", "Backend counters (no content)"},
    {Cmd::Kind::Quit, "quit", "Stop the running agent"},
};

// A port as typed: decimal digits only, however many leading zeros, 0 to 65535. The parser's own
// number reading would take "010" as octal, "0x2710" as hexadecimal and " 10010" with its space.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    return quillmar_base::parse_uint<std::uint16_t>(text, 65535, text.size());
}

// Usage and help name a positional argument by its value name in angle brackets ("<ID>"), the
// way the rest of the command line's documentation writes it, rather than by its field name. The
// parser appends what a check allows to the value name ("MODE:{on,off}"); the help lists that
// after the name, the usage line leaves it out.
class Formatter : public CLI::Formatter {
public:
    std::string make_option_name(const CLI::Option* opt, bool positional) const override {
        if (!positional) return CLI::Formatter::make_option_name(opt, positional);
        auto type = opt->get_type_name();
        return "<" + type.substr(0, type.find(':')) + ">";
    }
    std::string make_option_opts(const CLI::Option* opt) const override {
        if (!opt->get_positional()) return CLI::Formatter::make_option_opts(opt);
        auto type = opt->get_type_name();
        auto colon = type.find(':');
        return colon == std::string::npos ? std::string() : " " + type.substr(colon + 1);
    }
};

// The parser's command tree and the storage its options write into.
class Tree {
public:
    explicit Tree(std::string program) : app_("Quillmar host agent for macOS", std::move(program)) {
        // Subcommands take the formatter they find when they are added.
        app_.formatter(std::make_shared<Formatter>());
        app_.set_version_flag("-V,--version", fmt::format("quillmar-host {}", VERSION));
        app_.require_subcommand(0, 1);
        for (const auto& s : SUBCOMMANDS)
            subs_.push_back(app_.add_subcommand(s.name, s.help));
        add_run(*sub(Cmd::Kind::Run));
        sub(Cmd::Kind::Pair)
            ->add_flag("--json", cmd_.json, "Print JSON (uri, exp) instead of the QR");
        for (auto k : {Cmd::Kind::Approve, Cmd::Kind::Deny})
            sub(k)->add_option("sas", cmd_.sas)->required()->type_name("SAS");
        sub(Cmd::Kind::Kick)->add_option("id", cmd_.id)->required()->type_name("ID");
        sub(Cmd::Kind::TailnetOnly)
            ->add_option("mode", cmd_.mode)
            ->required()
            ->type_name("MODE")
            ->check(CLI::IsMember({"on", "off"}));
        add_devices(*sub(Cmd::Kind::Devices));
        add_unlock(*sub(Cmd::Kind::UnlockPassword));
    }

    Parsed parse(const std::vector<std::string>& args) {
        if (auto refused = misread_value(args)) {
            std::cerr << app_.get_name() << ": error: " << refused->error << "\n\n"
                      << refused->where->get_formatter()->make_help(refused->where, refused->path,
                                                                    CLI::AppFormatMode::Normal);
            return {std::nullopt, 2};
        }
        std::vector<const char*> argv;
        for (const auto& a : args)
            argv.push_back(a.c_str());
        try {
            app_.parse(static_cast<int>(argv.size()), argv.data());
        } catch (const CLI::CallForHelp&) {
            std::cout << app_.help();
            return {std::nullopt, 0};
        } catch (const CLI::CallForAllHelp&) {
            std::cout << app_.help("", CLI::AppFormatMode::All);
            return {std::nullopt, 0};
        } catch (const CLI::CallForVersion& e) {
            std::cout << e.what() << "\n";
            return {std::nullopt, 0};
        } catch (const CLI::ParseError& e) {
            // help() follows the subcommands given, so `devices` alone shows its own help.
            std::cerr << app_.get_name() << ": error: " << e.what() << "\n\n" << app_.help();
            return {std::nullopt, 2};
        }
        return {collect(), 0};
    }

private:
    CLI::App* sub(Cmd::Kind k) { return subs_[static_cast<std::size_t>(k)]; }

    struct Refusal {
        std::string error;
        const CLI::App* where; // the (sub)command whose help follows the error
        std::string path;      // its name as typed, program first
    };

    // Two ways the parser would read a word as what it is not, refused before it runs. A switch
    // takes no value, but the parser would read "--synthetic=false" as one and turn the switch
    // off (or "=true" on). An option that takes a value takes the next word whatever it is, so
    // a script whose variable came out empty (`run --name $NAME --no-tray`) would run a host
    // named "--no-tray" with its menu bar: a value that is one of the command's own options is
    // refused, and "--name=--no-tray" still gives that text on purpose. This walks the arguments
    // the way the parser will, through the same tree.
    std::optional<Refusal> misread_value(const std::vector<std::string>& args) const {
        const CLI::App* at = &app_;
        std::string path = app_.get_name();
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a == "--") break; // everything after it is a positional value
            if (a.starts_with("--")) {
                auto eq = a.find('=');
                const CLI::Option* opt = at->get_option_no_throw(a.substr(0, eq));
                if (!opt) continue; // unknown here: the parser reports it
                bool is_switch = opt->get_items_expected_max() == 0;
                if (is_switch && eq != std::string::npos)
                    return Refusal{fmt::format("{} is a switch and takes no value (given \"{}\")",
                                               a.substr(0, eq), a.substr(eq + 1)),
                                   at, path};
                if (is_switch || eq != std::string::npos) continue;
                if (i + 1 < args.size() && names_option(*at, args[i + 1]))
                    return Refusal{fmt::format("{} lacks its value: the next word, {}, is an "
                                               "option (write {}={} to give it as the value)",
                                               a, args[i + 1], a, args[i + 1]),
                                   at, path};
                ++i; // its value
                continue;
            }
            if (a.size() > 1 && a[0] == '-') continue; // -h, -V
            auto named = at->get_subcommands([&a](const CLI::App* s) { return s->check_name(a); });
            if (!named.empty()) {
                at = named.front();
                path += " " + a;
                continue;
            }
            // A positional value; where positionals come last (perm), every word after it is one.
            if (at->get_positionals_at_end()) break;
        }
        return std::nullopt;
    }

    // Whether `word` is one of the options of `command` as typed, with or without "=...".
    static bool names_option(const CLI::App& command, const std::string& word) {
        if (word.size() < 2 || word[0] != '-') return false;
        return command.get_option_no_throw(word.substr(0, word.find('='))) != nullptr;
    }

    void add_run(CLI::App& run) {
        auto& o = cmd_.run;
        run.add_flag("--synthetic", o.synthetic,
                     "Stream a synthetic test pattern instead of the screen");
        run.add_flag("--tailnet-only", o.tailnet_only,
                     "Refuse LAN peers (tailnet + loopback only)");
        port_opt_ = run.add_option("--port", port_)
                        ->type_name("PORT")
                        ->default_str(std::to_string(config::DEFAULT_PORT))
                        ->check(
                            [](const std::string& text) -> std::string {
                                if (parse_port(text)) return {};
                                return fmt::format("{} is not a port (decimal, 0 to 65535)", text);
                            },
                            ""); // the error says it; the help keeps "PORT=47610"
        run.add_option("--listen", listen_,
                       "Listen address (default dual-stack `::`; peers are still filtered)")
            ->type_name("LISTEN")
            ->default_str("::")
            ->check(
                [](const std::string& text) -> std::string {
                    if (quillmar_base::IpAddr::parse(text)) return {};
                    return fmt::format("{} is not an IP address", text);
                },
                "IP address");
        run.add_flag("--no-tray", o.no_tray, "Run headless without the menu bar icon");
        run.add_flag("--no-mdns", o.no_mdns, "Do not advertise on the LAN via mDNS");
        run.add_flag("--no-notify", o.no_notify, "Do not post macOS notifications");
        name_opt_ =
            run.add_option("--name", name_, "Display name (default: the Mac's computer name)")
                ->type_name("NAME");
        dns_opt_ = run.add_option("--dns", dns_, "MagicDNS name to include in the pairing QR")
                       ->type_name("DNS");
    }

    void add_devices(CLI::App& devices) {
        devices.require_subcommand(1);
        auto& d = cmd_.devices;
        devices.add_subcommand("list");
        revoke_ = devices.add_subcommand("revoke");
        revoke_->add_option("id", d.id)->required()->type_name("ID");
        perm_ = devices.add_subcommand("perm",
                                       "Change permissions, e.g. `perm <id> +clipboard -unlock`");
        perm_->add_option("id", d.id)->required()->type_name("ID");
        perm_->add_option("changes", d.changes)->required()->type_name("CHANGES");
        // "-unlock" is a change, not an option: everything after the id is taken as it stands.
        perm_->positionals_at_end();
    }

    void add_unlock(CLI::App& unlock) {
        unlock.require_subcommand(1);
        set_ =
            unlock.add_subcommand("set", "Read the password from the terminal (no echo) or stdin");
        clear_ = unlock.add_subcommand("clear");
        status_ = unlock.add_subcommand("status");
    }

    Cli collect() {
        Cli cli;
        for (const auto& s : SUBCOMMANDS) {
            if (!sub(s.kind)->parsed()) continue;
            Cmd cmd = cmd_;
            cmd.kind = s.kind;
            if (s.kind == Cmd::Kind::Run) {
                if (port_opt_->count()) cmd.run.port = *parse_port(port_);
                if (!listen_.empty()) cmd.run.listen = *quillmar_base::IpAddr::parse(listen_);
                if (name_opt_->count()) cmd.run.name = name_;
                if (dns_opt_->count()) cmd.run.dns = dns_;
            }
            if (s.kind == Cmd::Kind::Devices) {
                cmd.devices.kind = revoke_->parsed() ? DevicesCmd::Kind::Revoke
                                   : perm_->parsed() ? DevicesCmd::Kind::Perm
                                                     : DevicesCmd::Kind::List;
            }
            if (s.kind == Cmd::Kind::UnlockPassword) {
                cmd.unlock = set_->parsed()     ? UnlockCmd::Set
                             : clear_->parsed() ? UnlockCmd::Clear
                                                : UnlockCmd::Status;
            }
            cli.cmd = std::move(cmd);
        }
        return cli;
    }

    CLI::App app_;
    std::vector<CLI::App*> subs_;
    Cmd cmd_;
    std::string port_, listen_, name_, dns_;
    CLI::Option* port_opt_ = nullptr;
    CLI::Option* name_opt_ = nullptr;
    CLI::Option* dns_opt_ = nullptr;
    CLI::App* revoke_ = nullptr;
    CLI::App* perm_ = nullptr;
    CLI::App* set_ = nullptr;
    CLI::App* clear_ = nullptr;
    CLI::App* status_ = nullptr;
};

} // namespace

const char* name(Cmd::Kind kind) {
    for (const auto& s : SUBCOMMANDS)
        if (s.kind == kind) return s.name;
    return "";
}

config::HostConfig RunOpts::to_config_with() const {
    config::HostConfig c;
    c.name = name ? quillmar_proto::validate::display_safe_name(*name) : netinfo::host_name();
    c.dns = dns;
    c.port = port;
    c.listen = listen;
    c.synthetic = synthetic;
    c.tailnet_only = tailnet_only;
    c.mdns = !no_mdns;
    c.notify = !no_notify;
    return c;
}

Parsed parse(const std::vector<std::string>& args) {
    std::string program = "quillmar-host";
    if (!args.empty() && !args[0].empty())
        program = std::filesystem::path(args[0]).filename().string();
    return Tree(program).parse(args);
}

} // namespace quillmar_host::cli
