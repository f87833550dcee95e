/*
 * Turns three grant flags into the doctor's printed rows. Grants read from the running agent are
 * judged Ok or Fail. Grants of this CLI process are only Info and end with a note, since they need
 * not match the agent's.
 */
#include "host/grants.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"

namespace quillmar_host::grants {

std::string_view tag(CheckStatus status) {
    switch (status) {
    case CheckStatus::Fail:
        return "FAIL";
    case CheckStatus::Ok:
        // Ok is padded to four characters so every tag has the same width.
        return " ok ";
    case CheckStatus::Info:
        return "info";
    }
    return "info";
}

namespace {

const char* word(bool granted) {
    return granted ? "granted" : "missing";
}

std::vector<Check> agent_rows(const TccState& t, std::uint32_t pid) {
    auto detail = [&](bool granted) {
        return fmt::format("{} (checked in the running agent, pid {})", word(granted), pid);
    };
    auto status = [](bool ok) { return ok ? CheckStatus::Ok : CheckStatus::Fail; };
    std::string ax = detail(t.accessibility);
    // Accessibility passes when either accessibility or event posting is granted. So accessibility
    // false with post events true gives an Ok row with this suffix.
    if (!t.accessibility && t.post_events) ax += "; input still works through event posting";
    return {
        {"Screen Recording", detail(t.screen_recording), status(t.screen_recording)},
        {"Accessibility", std::move(ax), status(t.accessibility || t.post_events)},
        {"Post events", detail(t.post_events), status(t.post_events)},
    };
}

std::vector<Check> own_rows(const TccState& t, const FromThisProcess& me) {
    const char* who = me.from_bundle ? "this CLI process from the app bundle" : "this CLI process";
    auto detail = [&](bool granted) {
        return fmt::format("{} for {} (pid {})", word(granted), who, me.pid);
    };
    return {
        {"Screen Recording", detail(t.screen_recording), CheckStatus::Info},
        {"Accessibility", detail(t.accessibility), CheckStatus::Info},
        {"Post events", detail(t.post_events), CheckStatus::Info},
        {"Note",
         "the agent is not running, so its grants could not be checked. macOS answers for the app "
         "that started this command (e.g. Terminal), which can differ from Quillmar Host. Start "
         "Quillmar Host and run doctor again.",
         CheckStatus::Info},
    };
}

} // namespace

std::vector<Check> doctor_checks(const TccState& tcc, const GrantSource& source) {
    // GrantSource has two alternatives, so anything not FromAgent is FromThisProcess and std::get
    // cannot throw.
    if (const auto* agent = std::get_if<FromAgent>(&source)) return agent_rows(tcc, agent->pid);
    return own_rows(tcc, std::get<FromThisProcess>(source));
}

bool running_from_bundle() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Any failure to read the link counts as not bundled.
    if (ec) return false;
    return quillmar_base::utf8::to_valid_lossy(exe.string()).find(".app/Contents/MacOS/") !=
           std::string::npos;
}

} // namespace quillmar_host::grants
