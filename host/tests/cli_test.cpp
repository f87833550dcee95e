/*
 * Checks the command-line parser through its parse function: what each subcommand and option turns
 * into, how RunOpts becomes the host configuration, and exactly which inputs are refused. Every
 * argument list gets a program name in front before parse sees it. A refusal is expected to leave
 * cli empty, set exit status 2, and write a message plus that subcommand's usage line to standard
 * error, which parse_capturing collects. Help goes to standard output with status 0 instead.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/netinfo.h"

using namespace quillmar_host::cli;

namespace {

// Parses args as a command line that must succeed. If parse refuses it, a test failure is recorded
// and a default Cli is returned, so the caller's checks still run against something.
Cli parse_ok(std::vector<std::string> args) {
    // parse takes the full argument vector with the program path first, so one is inserted ahead
    // of the words under test.
    args.insert(args.begin(), "/usr/local/bin/quillmar-host");
    auto parsed = parse(args);
    EXPECT_TRUE(parsed.cli) << args[1];
    return parsed.cli.value_or(Cli{});
}

} // namespace

TEST(Cli, NoSubcommandAndBareRunAreTheDefaultHost) {
    // With no words after the program name the parse succeeds but cmd stays empty. A bare run
    // instead yields a Run command whose options equal a default RunOpts: port 47610, listening on
    // the unspecified IPv6 address ::.
    EXPECT_FALSE(parse_ok({}).cmd);
    auto run = parse_ok({"run"}).cmd;
    ASSERT_TRUE(run);
    EXPECT_EQ(run->kind, Cmd::Kind::Run);
    EXPECT_EQ(run->run, RunOpts{});
    EXPECT_EQ(run->run.port, 47610);
    EXPECT_EQ(run->run.listen.to_string(), "::");
}

TEST(Cli, RunOptionsAndSubcommandFields) {
    // Every run option at once. --port 0 is accepted like any other value, and --dns followed by
    // an empty word yields an empty string rather than no value.
    auto run = *parse_ok({"run", "--synthetic", "--tailnet-only", "--port", "0", "--listen", "::1",
                          "--no-tray", "--no-mdns", "--no-notify", "--name", "Desk", "--dns", ""})
                    .cmd;
    EXPECT_TRUE(run.run.synthetic && run.run.tailnet_only && run.run.no_tray && run.run.no_mdns &&
                run.run.no_notify);
    EXPECT_EQ(run.run.port, 0);
    EXPECT_EQ(run.run.listen.to_string(), "::1");
    EXPECT_EQ(run.run.name, "Desk");
    EXPECT_EQ(run.run.dns, ""); // given empty is not absent

    // Words after the id become changes as typed and in order, even ones that begin with a minus
    // sign such as -unlock.
    auto perm = *parse_ok({"devices", "perm", "abc", "-unlock", "+clipboard"}).cmd;
    EXPECT_EQ(perm.kind, Cmd::Kind::Devices);
    EXPECT_EQ(perm.devices.kind, DevicesCmd::Kind::Perm);
    EXPECT_EQ(perm.devices.id, "abc");
    EXPECT_EQ(perm.devices.changes, (std::vector<std::string>{"-unlock", "+clipboard"}));

    EXPECT_EQ(parse_ok({"devices", "revoke", "x"}).cmd->devices.kind, DevicesCmd::Kind::Revoke);
    EXPECT_EQ(parse_ok({"devices", "list"}).cmd->devices.kind, DevicesCmd::Kind::List);
    // The set and clear words map onto UnlockCmd values, while tailnet-only's mode, kick's id and
    // approve's sas come back as the raw strings typed.
    EXPECT_EQ(parse_ok({"unlock-password", "set"}).cmd->unlock, UnlockCmd::Set);
    EXPECT_EQ(parse_ok({"unlock-password", "clear"}).cmd->unlock, UnlockCmd::Clear);
    EXPECT_EQ(parse_ok({"tailnet-only", "off"}).cmd->mode, "off");
    EXPECT_EQ(parse_ok({"kick", "all"}).cmd->id, "all");
    EXPECT_EQ(parse_ok({"approve", "123456"}).cmd->sas, "123456");
    EXPECT_TRUE(parse_ok({"pair", "--json"}).cmd->json);
    EXPECT_EQ(parse_ok({"kill-all"}).cmd->kind, Cmd::Kind::KillAll);
    // name maps a command kind back to the word typed for it.
    EXPECT_STREQ(name(Cmd::Kind::UnlockPassword), "unlock-password");
}

// to_config_with copies the switches into the configuration, inverting no_mdns and no_notify into
// mdns and notify. It fills the remaining fields with defaults: idle_timeout 900 and max_session
// 43200 in their duration's units.
TEST(Cli, RunOptionsBecomeTheConfiguration) {
    RunOpts o;
    o.synthetic = true;
    o.no_mdns = true;
    o.name = std::string("\u200b\u202e\x01");
    o.dns = "mac.tail-scale.ts.net";
    // This name is expected to be replaced wholesale by the fallback Unknown device, while dns
    // passes through untouched.
    auto c = o.to_config_with();
    EXPECT_EQ(c.name, "Unknown device");
    EXPECT_EQ(c.dns, "mac.tail-scale.ts.net");
    EXPECT_TRUE(c.synthetic);
    EXPECT_FALSE(c.mdns);
    EXPECT_TRUE(c.notify);
    EXPECT_EQ(c.idle_timeout.count(), 900);
    EXPECT_EQ(c.max_session.count(), 43200);

    // A 70-character name is cut to its first 64 characters.
    o.name = std::string(70, 'a');
    EXPECT_EQ(o.to_config_with().name, std::string(64, 'a'));
    // With no name given, the configuration takes the machine's host name from netinfo.
    o.name.reset();
    EXPECT_EQ(o.to_config_with().name, quillmar_host::netinfo::host_name());
    o.no_tray = true; // has no field in the configuration
    RunOpts without_tray = o;
    without_tray.no_tray = false;
    // Two options that differ only in no_tray must give equal configurations, so the flag is
    // dropped rather than mapped.
    EXPECT_EQ(o.to_config_with(), without_tray.to_config_with());
}

namespace {

// What parsing `args` (program name first) came to, and what it wrote on standard error.
struct Outcome {
    Parsed parsed;
    std::string err;
};

// Prepends a program name, parses, and returns the result together with whatever parse wrote to
// standard error. The capture starts before parse and is collected right after it.
Outcome parse_capturing(std::vector<std::string> args) {
    args.insert(args.begin(), "quillmar-host");
    testing::internal::CaptureStderr();
    auto parsed = parse(args);
    // A braced list initialises its members left to right, so the parse result is taken before the
    // captured text is fetched.
    return {std::move(parsed), testing::internal::GetCapturedStderr()};
}

} // namespace

// Each case is tried once as a separate word and once joined with =, and both forms must agree.
// Only plain ASCII decimal digits are taken, with any number of leading zeros, and the value must
// fit 0 to 65535. Signs, spaces, base prefixes, exponents, separators and non-ASCII digits are
// refused.
TEST(Cli, PortIsDecimalDigitsFrom0To65535AndNothingElse) {
    struct Case {
        const char* text;
        int port; // -1: a usage error
    } cases[] = {
        {"0", 0},         {"1234", 1234},
        {"65535", 65535}, {"08080", 8080}, // leading zeros are decimal, not octal
        {"010", 10},      {"0000000000000000000000000047610", 47610},
        {"65536", -1},    {"99999999999999999999999", -1},
        {"0x2710", -1},   {"0X10", -1},
        {"0o17", -1},     {"0b1", -1},
        {" 10010", -1},   {"10010 ", -1},
        {"+80", -1},      {"-1", -1},
        {"", -1},         {"1e3", -1},
        {"80.0", -1},     {"10_000", -1},
        {"\xd9\xa3", -1}, // ARABIC-INDIC DIGIT THREE
    };
    for (const auto& c : cases) {
        for (bool joined : {false, true}) {
            std::vector<std::string> args{"run"};
            if (joined) {
                args.push_back(std::string("--port=") + c.text);
            } else {
                args.push_back("--port");
                args.push_back(c.text);
            }
            auto [parsed, err] = parse_capturing(args);
            SCOPED_TRACE(testing::Message() << "\"" << c.text << "\" joined=" << joined);
            // A refused port must name the option and show run's usage line on standard error,
            // with exit status 2.
            if (c.port < 0) {
                EXPECT_FALSE(parsed.cli);
                EXPECT_EQ(parsed.exit_status, 2);
                EXPECT_NE(err.find("--port"), std::string::npos) << err;
                EXPECT_NE(err.find("Usage: quillmar-host run"), std::string::npos) << err;
                continue;
            }
            ASSERT_TRUE(parsed.cli && parsed.cli->cmd) << err;
            EXPECT_EQ(parsed.cli->cmd->run.port, c.port);
            // An accepted port writes nothing to standard error.
            EXPECT_EQ(err, "");
        }
    }
}

// A switch written with = and any value, even an empty one or true, is refused with a message
// naming it as a switch, rather than being read as true or false.
TEST(Cli, SwitchesTakeNoValue) {
    struct Switch {
        const char* sub;
        const char* name;
        bool RunOpts::*run_field; // nullptr: `pair --json`
    } switches[] = {
        {"run", "--synthetic", &RunOpts::synthetic},
        {"run", "--tailnet-only", &RunOpts::tailnet_only},
        {"run", "--no-tray", &RunOpts::no_tray},
        {"run", "--no-mdns", &RunOpts::no_mdns},
        {"run", "--no-notify", &RunOpts::no_notify},
        {"pair", "--json", nullptr},
    };
    for (const auto& s : switches) {
        SCOPED_TRACE(s.name);
        auto [plain, plain_err] = parse_capturing({s.sub, s.name});
        ASSERT_TRUE(plain.cli && plain.cli->cmd) << plain_err;
        // A member pointer picks which RunOpts flag to check; for pair --json the flag lives on
        // the command itself.
        EXPECT_TRUE(s.run_field ? plain.cli->cmd->run.*s.run_field : plain.cli->cmd->json);

        for (const char* value : {"=false", "=true", "=0", "=1", "=", "={}", "=no"}) {
            auto [parsed, err] = parse_capturing({s.sub, std::string(s.name) + value});
            EXPECT_FALSE(parsed.cli) << value;
            EXPECT_EQ(parsed.exit_status, 2) << value;
            EXPECT_NE(err.find(std::string(s.name) + " is a switch and takes no value"),
                      std::string::npos)
                << err;
            EXPECT_NE(err.find(std::string("Usage: quillmar-host ") + s.sub), std::string::npos)
                << err;
        }
    }
    // Elsewhere the same text is a value, and stays one: a change of `perm` as typed, and a name.
    auto perm = parse_capturing({"devices", "perm", "abc", "--json=x"});
    ASSERT_TRUE(perm.parsed.cli) << perm.err;
    EXPECT_EQ(perm.parsed.cli->cmd->devices.changes, std::vector<std::string>{"--json=x"});
    // A name that reads like a switch is given with "=": written apart, it is the switch and
    // --name lacks its value.
    auto named = parse_capturing({"run", "--name=--synthetic=false", "--no-tray"});
    ASSERT_TRUE(named.parsed.cli) << named.err;
    EXPECT_EQ(named.parsed.cli->cmd->run.name, "--synthetic=false");
    EXPECT_FALSE(named.parsed.cli->cmd->run.synthetic);
    EXPECT_TRUE(named.parsed.cli->cmd->run.no_tray);
    auto apart = parse_capturing({"run", "--name", "--synthetic=false", "--no-tray"});
    EXPECT_FALSE(apart.parsed.cli);
    EXPECT_EQ(apart.parsed.exit_status, 2);
    EXPECT_NE(apart.err.find("--name lacks its value"), std::string::npos) << apart.err;
}

// After an option that takes a value, a next word that is itself one of the current subcommand's
// options is refused. This holds with or without an attached =value, and for --help and -h too.
// The error names the option lacking a value and quotes that word, for example --port lacks its
// value: the next word, --listen.
TEST(Cli, AValueThatIsOneOfTheCommandsOptionsIsAUsageError) {
    struct Refused {
        std::vector<std::string> args;
        const char* lacking; // the option named in the error
    } refused[] = {
        {{"run", "--dns", "--no-tray=1", "--no-mdns"}, "--dns"},
        {{"run", "--name", "--synthetic=false"}, "--name"},
        {{"run", "--name", "--no-tray"}, "--name"}, // `--name $NAME --no-tray` with NAME empty
        {{"run", "--port", "--listen", "::1"}, "--port"},
        {{"run", "--listen", "--port", "1234"}, "--listen"},
        {{"run", "--dns", "--dns", "x"}, "--dns"},
        {{"run", "--name", "--help"}, "--name"},
        {{"run", "--name", "-h"}, "--name"},
    };
    for (const auto& c : refused) {
        auto [parsed, err] = parse_capturing(c.args);
        SCOPED_TRACE(testing::Message() << c.args[1] << " " << c.args[2]);
        EXPECT_FALSE(parsed.cli);
        EXPECT_EQ(parsed.exit_status, 2);
        EXPECT_NE(
            err.find(std::string(c.lacking) + " lacks its value: the next word, " + c.args[2]),
            std::string::npos)
            << err;
        EXPECT_NE(err.find("Usage: quillmar-host run"), std::string::npos) << err;
    }

    // What is still a value: given with "=", or a word that is no option of `run`.
    struct Taken {
        std::vector<std::string> args;
        std::optional<std::string> RunOpts::*field;
        const char* value;
    } taken[] = {
        {{"run", "--name=--no-tray"}, &RunOpts::name, "--no-tray"},
        {{"run", "--dns=--no-tray=1", "--no-mdns"}, &RunOpts::dns, "--no-tray=1"},
        {{"run", "--name=--x"}, &RunOpts::name, "--x"},
        {{"run", "--name", "--x"}, &RunOpts::name, "--x"},
        {{"run", "--name", "--json"}, &RunOpts::name, "--json"}, // an option of `pair`
        {{"run", "--name", "-1"}, &RunOpts::name, "-1"},
        {{"run", "--name", "-"}, &RunOpts::name, "-"},
        {{"run", "--dns", ""}, &RunOpts::dns, ""},
    };
    for (const auto& c : taken) {
        auto [parsed, err] = parse_capturing(c.args);
        SCOPED_TRACE(c.args[1]);
        ASSERT_TRUE(parsed.cli && parsed.cli->cmd) << err;
        EXPECT_EQ(parsed.cli->cmd->run.*c.field, c.value);
        EXPECT_FALSE(parsed.cli->cmd->run.no_tray); // never read as the switch
        EXPECT_EQ(err, "");
    }
}

// Usage lines show each positional value in upper case in angle brackets, with a trailing ... for
// a repeated one, for every subcommand that lacks its values.
TEST(Cli, UsageShowsValueNamesInAngleBrackets) {
    struct Case {
        std::vector<std::string> args;
        const char* usage;
    } cases[] = {
        {{"kick"}, "Usage: quillmar-host kick [OPTIONS] <ID>\n"},
        {{"approve"}, "Usage: quillmar-host approve [OPTIONS] <SAS>\n"},
        {{"deny"}, "Usage: quillmar-host deny [OPTIONS] <SAS>\n"},
        {{"tailnet-only"}, "Usage: quillmar-host tailnet-only [OPTIONS] <MODE>\n"},
        {{"devices", "revoke"}, "Usage: quillmar-host devices revoke [OPTIONS] <ID>\n"},
        {{"devices", "perm", "abc"},
         "Usage: quillmar-host devices perm [OPTIONS] <ID> <CHANGES>...\n"},
    };
    for (const auto& c : cases) {
        auto [parsed, err] = parse_capturing(c.args);
        EXPECT_EQ(parsed.exit_status, 2);
        EXPECT_NE(err.find(c.usage), std::string::npos) << err;
        // Field names are not shown as if they were the values to type.
        EXPECT_EQ(err.find(" id\n"), std::string::npos) << err;
    }
    testing::internal::CaptureStdout();
    // --help is not an error: usage goes to standard output and the exit status is 0.
    auto help = parse({"quillmar-host", "devices", "perm", "--help"});
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(out.find("<ID>"), std::string::npos) << out;
    EXPECT_NE(out.find("<CHANGES>"), std::string::npos) << out;

    // The values a check allows stay in the help, after the value name.
    testing::internal::CaptureStdout();
    (void)parse({"quillmar-host", "tailnet-only", "--help"});
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Usage: quillmar-host tailnet-only [OPTIONS] <MODE>\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("<MODE> {on,off}"), std::string::npos) << out;
}
