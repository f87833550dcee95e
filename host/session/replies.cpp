#include "host/session/replies.h"

#include <string>

#include "base/utf8.h"
#include "proto/limits.h"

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

CtlHostMsg fit_clip(std::string_view text) {
    using quillmar_base::utf8::cut_at_boundary;
    auto clip = [](std::string_view t) {
        return CtlHostMsg(quillmar_proto::messages::dc::ctl_host::Clip{std::string(t)});
    };
    const std::string_view cut = cut_at_boundary(text, CLIP_TEXT_MAX);
    // Whether the cut at most `max` bytes in is written within the channel's limit.
    auto fits = [&](std::size_t max) {
        const auto written =
            quillmar_proto::messages::dc::write_ctl_host(clip(cut_at_boundary(cut, max)));
        return written.size() <= quillmar_proto::limits::MAX_DC_MESSAGE;
    };
    if (fits(cut.size())) return clip(cut);
    // The longest cut that fits, by halving: `lo` bytes fit (none always do), `hi` do not.
    std::size_t lo = 0, hi = cut.size();
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        (fits(mid) ? lo : hi) = mid;
    }
    return clip(cut_at_boundary(cut, lo));
}

} // namespace quillmar_host::session::replies
