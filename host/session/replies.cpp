#include "host/session/replies.h"

#include <functional>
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

bool written_fits(const CtlHostMsg& m) {
    return quillmar_proto::messages::dc::write_ctl_host(m).size() <=
           quillmar_proto::limits::MAX_DC_MESSAGE;
}

// The largest n in [0, max] for which `fits(n)` holds: it holds for 0, and once it fails it
// fails for every larger n. Found by halving, so a long reply is written a few times only.
std::size_t longest_fitting(std::size_t max, const std::function<bool(std::size_t)>& fits) {
    if (fits(max)) return max;
    std::size_t lo = 0, hi = max; // `lo` fits, `hi` does not
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        (fits(mid) ? lo : hi) = mid;
    }
    return lo;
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
    // The estimate counts a name's bytes, but a control character is written as six: names
    // full of them can still take the reply past the channel's limit. The first `n` entries,
    // running ones first, so that installed ones go from the end first, as above.
    using quillmar_proto::messages::dc::ctl_host::Apps;
    auto first = [&](std::size_t n) {
        const std::size_t r = std::min(n, running.size());
        return Apps{{running.begin(), running.begin() + std::ptrdiff_t(r)},
                    {installed.begin(), installed.begin() + std::ptrdiff_t(n - r)}};
    };
    const std::size_t keep = longest_fitting(running.size() + installed.size(),
                                             [&](std::size_t n) { return written_fits(first(n)); });
    return first(keep);
}

CtlHostMsg fit_clip(std::string_view text) {
    using quillmar_base::utf8::cut_at_boundary;
    auto clip = [](std::string_view t) {
        return CtlHostMsg(quillmar_proto::messages::dc::ctl_host::Clip{std::string(t)});
    };
    const std::string_view cut = cut_at_boundary(text, CLIP_TEXT_MAX);
    // The longest cut at most `max` bytes in whose message is written within the channel's
    // limit (none always is).
    const std::size_t max = longest_fitting(
        cut.size(), [&](std::size_t max) { return written_fits(clip(cut_at_boundary(cut, max))); });
    return clip(cut_at_boundary(cut, max));
}

} // namespace quillmar_host::session::replies
