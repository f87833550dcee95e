/*
 * Builds a fake /sys/class/net tree in a temporary directory and checks two things against it.
 * linux_interfaces must keep only the type-1 interfaces, and LinuxSystemTools must answer
 * networksetup -listallhardwareports from them in the Mac's text layout. The second test checks
 * that scutil --get ComputerName is answered from gethostname, that other scutil questions fail,
 * and that any other command really runs with its output, errors and exit status captured.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <unistd.h>

#include "platform/systools.h"
#include "platform/testing/temp_dir.h"

using namespace quillmar_platform;
using quillmar_platform::testing::TempDir;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) {
    // Creates the interface's directory first, and ends the text with a newline as sysfs attribute
    // files do.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text << "\n";
}

// A /sys/class/net with the files the model reads.
void add_interface(const fs::path& root, const std::string& name, int type, int ifindex,
                   const std::string& address, const char* marker = nullptr) {
    write(root / name / "type", std::to_string(type));
    write(root / name / "ifindex", std::to_string(ifindex));
    write(root / name / "address", address);
    // The marker is an empty subdirectory such as wireless or bridge, and only its presence marks
    // the interface's kind.
    if (marker) fs::create_directories(root / name / marker);
}

} // namespace

TEST(SystemTools, LinuxModelListsEthernetInterfacesAsHardwarePorts) {
    TempDir sys;
    add_interface(sys.path(), "lo", 772, 1, "00:00:00:00:00:00");
    add_interface(sys.path(), "wlp2s0", 1, 3, "8c:85:90:ab:cd:ef", "wireless");
    add_interface(sys.path(), "eno1", 1, 2, "a8:20:66:4b:2b:5f");
    add_interface(sys.path(), "docker0", 1, 5, "02:42:8a:11:22:33", "bridge");
    add_interface(sys.path(), "tun0", 65534, 4, "");

    auto itfs = systools::linux_interfaces(sys.path());
    // Of the five interfaces only the three of type 1 come back; lo (772) and tun0 (65534) are
    // left out.
    ASSERT_EQ(itfs.size(), 3u);
    EXPECT_EQ(itfs[0].name, "eno1");
    EXPECT_TRUE(itfs[1].wireless);
    EXPECT_TRUE(itfs[2].bridge);

    systools::LinuxSystemTools tools(sys.path());
    auto out = tools.run({systools::NETWORKSETUP, {"-listallhardwareports"}});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->status.success());
    // Each port block starts with a blank line, and eno1, wlp2s0 and docker0 come out as en0, en1
    // and bridge0.
    EXPECT_EQ(out->out,
              "\nHardware Port: Ethernet\nDevice: en0\nEthernet Address: a8:20:66:4b:2b:5f\n"
              "\nHardware Port: Wi-Fi\nDevice: en1\nEthernet Address: 8c:85:90:ab:cd:ef\n"
              "\nHardware Port: Thunderbolt Bridge\nDevice: bridge0\n"
              "Ethernet Address: 02:42:8a:11:22:33\n"
              "\nVLAN Configurations\n===================\n");

    // No readable interfaces: only the trailer.
    systools::LinuxSystemTools none(sys.path() / "missing");
    EXPECT_EQ(none.run({systools::NETWORKSETUP, {"-listallhardwareports"}})->out,
              "\nVLAN Configurations\n===================\n");
}

TEST(SystemTools, LinuxModelAnswersTheComputerNameAndRunsOtherCommands) {
    systools::LinuxSystemTools tools;
    char name[256] = {};
    // One byte is held back so the zeroed buffer stays terminated even if the name is cut short.
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    auto scutil = tools.run({systools::SCUTIL, {"--get", "ComputerName"}});
    ASSERT_TRUE(scutil);
    EXPECT_EQ(scutil->out, std::string(name) + "\n");

    // Other questions to scutil are not modelled: it does not exist here.
    EXPECT_FALSE(tools.run({systools::SCUTIL, {"--get", "LocalHostName"}}));

    auto echo = tools.run({"/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}});
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->out, "out\n");
    EXPECT_EQ(echo->err, "err\n");
    EXPECT_EQ(echo->status.value, 3);
}
