#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/cli.h"
#include "host/netinfo.h"

using namespace quillmar_host::cli;

namespace {

Cli parse_ok(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/local/bin/quillmar-host");
    auto parsed = parse(args);
    EXPECT_TRUE(parsed.cli) << args[1];
    return parsed.cli.value_or(Cli{});
}

} // namespace

TEST(Cli, NoSubcommandAndBareRunAreTheDefaultHost) {
    EXPECT_FALSE(parse_ok({}).cmd);
    auto run = parse_ok({"run"}).cmd;
    ASSERT_TRUE(run);
    EXPECT_EQ(run->kind, Cmd::Kind::Run);
    EXPECT_EQ(run->run, RunOpts{});
    EXPECT_EQ(run->run.port, 47610);
    EXPECT_EQ(run->run.listen.to_string(), "::");
}

TEST(Cli, RunOptionsAndSubcommandFields) {
    auto run = *parse_ok({"run", "--synthetic", "--tailnet-only", "--port", "0", "--listen", "::1",
                          "--no-tray", "--no-mdns", "--no-notify", "--name", "Desk", "--dns", ""})
                    .cmd;
    EXPECT_TRUE(run.run.synthetic && run.run.tailnet_only && run.run.no_tray && run.run.no_mdns &&
                run.run.no_notify);
    EXPECT_EQ(run.run.port, 0);
    EXPECT_EQ(run.run.listen.to_string(), "::1");
    EXPECT_EQ(run.run.name, "Desk");
    EXPECT_EQ(run.run.dns, ""); // given empty is not absent

    auto perm = *parse_ok({"devices", "perm", "abc", "-unlock", "+clipboard"}).cmd;
    EXPECT_EQ(perm.kind, Cmd::Kind::Devices);
    EXPECT_EQ(perm.devices.kind, DevicesCmd::Kind::Perm);
    EXPECT_EQ(perm.devices.id, "abc");
    EXPECT_EQ(perm.devices.changes, (std::vector<std::string>{"-unlock", "+clipboard"}));

    EXPECT_EQ(parse_ok({"devices", "revoke", "x"}).cmd->devices.kind, DevicesCmd::Kind::Revoke);
    EXPECT_EQ(parse_ok({"devices", "list"}).cmd->devices.kind, DevicesCmd::Kind::List);
    EXPECT_EQ(parse_ok({"unlock-password", "set"}).cmd->unlock, UnlockCmd::Set);
    EXPECT_EQ(parse_ok({"unlock-password", "clear"}).cmd->unlock, UnlockCmd::Clear);
    EXPECT_EQ(parse_ok({"tailnet-only", "off"}).cmd->mode, "off");
    EXPECT_EQ(parse_ok({"kick", "all"}).cmd->id, "all");
    EXPECT_EQ(parse_ok({"approve", "123456"}).cmd->sas, "123456");
    EXPECT_TRUE(parse_ok({"pair", "--json"}).cmd->json);
    EXPECT_EQ(parse_ok({"kill-all"}).cmd->kind, Cmd::Kind::KillAll);
    EXPECT_STREQ(name(Cmd::Kind::UnlockPassword), "unlock-password");
}

TEST(Cli, RunOptionsBecomeTheConfiguration) {
    RunOpts o;
    o.synthetic = true;
    o.no_mdns = true;
    o.name = std::string("\u200b\u202e\x01");
    o.dns = "mac.tail-scale.ts.net";
    auto c = o.to_config_with();
    EXPECT_EQ(c.name, "Unknown device");
    EXPECT_EQ(c.dns, "mac.tail-scale.ts.net");
    EXPECT_TRUE(c.synthetic);
    EXPECT_FALSE(c.mdns);
    EXPECT_TRUE(c.notify);
    EXPECT_EQ(c.idle_timeout.count(), 900);
    EXPECT_EQ(c.max_session.count(), 43200);

    o.name = std::string(70, 'a');
    EXPECT_EQ(o.to_config_with().name, std::string(64, 'a'));
    o.name.reset();
    EXPECT_EQ(o.to_config_with().name, quillmar_host::netinfo::host_name());
    o.no_tray = true; // has no field in the configuration
    RunOpts without_tray = o;
    without_tray.no_tray = false;
    EXPECT_EQ(o.to_config_with(), without_tray.to_config_with());
}
