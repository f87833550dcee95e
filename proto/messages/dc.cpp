#include "proto/messages/dc.h"

#include <array>

namespace quillmar_proto::messages::dc {

namespace {
constexpr std::array<std::string_view, 6> APP_SWITCH_NAMES = {"begin",  "next",   "prev",
                                                              "commit", "cancel", "unknown"};
}

std::string_view wire_name(AppSwitchOp op) {
    return APP_SWITCH_NAMES[std::size_t(op)];
}

AppSwitchOp parse_app_switch_op(std::string_view s) {
    for (std::size_t i = 0; i + 1 < APP_SWITCH_NAMES.size(); ++i)
        if (APP_SWITCH_NAMES[i] == s) return static_cast<AppSwitchOp>(i);
    return AppSwitchOp::Unknown;
}

} // namespace quillmar_proto::messages::dc
