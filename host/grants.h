// The permission grants the host needs, as rows the doctor prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmar_host::grants {

struct TccState {
    bool screen_recording = false;
    bool accessibility = false;
    bool post_events = false;
    friend bool operator==(const TccState&, const TccState&) = default;
};

enum class CheckStatus { Fail, Ok, Info };

// The four-character tag of a row: "FAIL", " ok " or "info".
std::string_view tag(CheckStatus status);

struct Check {
    std::string name;
    std::string detail;
    CheckStatus status = CheckStatus::Info;
    friend bool operator==(const Check&, const Check&) = default;
};

// Where the grants were read.
struct FromAgent {
    std::uint32_t pid = 0;
};
struct FromThisProcess {
    std::uint32_t pid = 0;
    bool from_bundle = false;
};
using GrantSource = std::variant<FromAgent, FromThisProcess>;

std::vector<Check> doctor_checks(const TccState& tcc, const GrantSource& source);

// Whether the running executable lies inside an app bundle.
bool running_from_bundle();

} // namespace quillmar_host::grants
