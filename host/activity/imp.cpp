#include "host/activity/imp.h"

namespace quillmar_host::activity::imp {

LatencyActivity LatencyActivity::begin(std::string_view reason) {
    auto info = quillmar_platform::foundation::process_info();
    const auto token = info->begin_activity(LATENCY_ACTIVITY_OPTIONS, reason);
    return LatencyActivity(std::move(info), token);
}

LatencyActivity::~LatencyActivity() {
    // The instance that began the activity ends it, even if the process-wide one was replaced.
    if (info_ && token_ != 0) info_->end_activity(token_);
}

} // namespace quillmar_host::activity::imp
