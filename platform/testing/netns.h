// Tests that need addresses no machine has on loopback (link-local, LAN, tailnet) make them in a
// user and network namespace of their own (unshare -rn) and run their test program again in
// there; no packet of theirs leaves the namespace.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "platform/testing/temp_dir.h"

namespace quillmar_platform::testing {

// Why no namespace can be made here, or nothing when one can.
inline std::optional<std::string> netns_unavailable() {
    if (std::system("command -v ip >/dev/null 2>&1") != 0) return "ip (iproute2) is not installed";
    if (std::system("unshare -rn true >/dev/null 2>&1") != 0)
        return "this machine does not allow an unprivileged user and network namespace (unshare "
               "-rn failed)";
    return std::nullopt;
}

struct NetnsRun {
    int status = -1;
    std::string output;
};

// Runs the shell commands of `setup` in a new namespace, then, in the same namespace, this test
// program with `env_var` set to 1 and the GoogleTest filter `filter`. The whole run is bounded
// by `limit_seconds`; its output is also printed, for the log of the test that asked.
inline NetnsRun run_in_netns(std::string_view setup, std::string_view env_var,
                             std::string_view filter, int limit_seconds = 60) {
    TempDir dir;
    const auto script = dir / "setup.sh";
    std::ofstream(script) << "set -e\n"
                          << setup << "\nexec env " << env_var << "=1 \"$1\" --gtest_filter='"
                          << filter << "'\n";
    const auto out = dir / "out.txt";
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    NetnsRun run;
    run.status = std::system(("timeout " + std::to_string(limit_seconds) + " unshare -rn sh " +
                              script.string() + " " + self.string() + " >" + out.string() + " 2>&1")
                                 .c_str());
    std::ifstream in(out);
    run.output.assign(std::istreambuf_iterator<char>(in), {});
    std::printf("--- inside the namespace (status %d)\n%s\n", run.status, run.output.c_str());
    return run;
}

} // namespace quillmar_platform::testing
