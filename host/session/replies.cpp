#include "host/session/replies.h"

namespace quillmar_host::session::replies {

namespace {
std::size_t estimate(const std::vector<AppEntry>& apps) {
    std::size_t n = 0;
    for (const auto& a : apps)
        n += a.id.size() + a.name.size() + APPS_ENTRY_OVERHEAD;
    return n;
}
} // namespace

CtlHostMsg fit_apps(std::vector<AppEntry> running, std::vector<AppEntry> installed) {
    std::size_t total = estimate(running) + estimate(installed);
    while (total > APPS_REPLY_BUDGET && !(running.empty() && installed.empty())) {
        auto& from = installed.empty() ? running : installed;
        const auto& last = from.back();
        total -= last.id.size() + last.name.size() + APPS_ENTRY_OVERHEAD;
        from.pop_back();
    }
    return quillmar_proto::messages::dc::ctl_host::Apps{std::move(running), std::move(installed)};
}

} // namespace quillmar_host::session::replies
