/*
 * Sends one stream's periodic control messages. run waits for each tick, stops once the session is
 * closed, and sends the messages from TickState::step through send_ctl in order. Each step reads
 * the control channel's open flag and the display under one short lock, then adds a cursor
 * message, a stats message after each STATS_EVERY, and a clipboard message after each
 * CLIPBOARD_EVERY if the device has the clipboard permission. TickState remembers the last cursor
 * sent and when stats and the clipboard were last checked.
 */
#include "host/session/ticker.h"

#include <cmath>
#include <cstdlib>

#include "host/session/replies.h"
#include "host/state.h"

namespace quillmar_host::session::ticker {

namespace {

namespace host_msg = quillmar_proto::messages::dc::ctl_host;
using quillmar_proto::messages::common::Perm;

// Half away from zero, to `scale` parts of one.
double round_to(double v, double scale) {
    // Example: round_to(0.123456, 10000) gives round(1234.56) = 1235, so 0.1235.
    return std::round(v * scale) / scale;
}

// NaN, zero and negative values give 0, and anything at or above 4294967295 gives the uint32
// maximum.
std::uint32_t round_u32(double v) {
    const double r = std::round(v);
    if (!(r > 0)) return 0;
    return r >= 4294967295.0 ? 0xffffffffu : static_cast<std::uint32_t>(r);
}

} // namespace

std::optional<CtlHostMsg> clipboard_change(const stream::Ctx& ctx) {
    auto& backend = *ctx.state->backend;
    const auto mark = ctx.shared->lock()->clip;
    // The text is read under the mark's lock too: read after it, it could be a write of the
    // client's that came in between.
    auto text = mark->changed([&] { return backend.clipboard_change_count(); },
                              [&] { return backend.clipboard_get(); });
    if (!text) return std::nullopt;
    return replies::fit_clip(*text);
}

std::optional<CtlHostMsg> TickState::cursor(quillmar_input::injector::Injector& injector,
                                            std::uint32_t display) {
    // An empty outer result sends nothing and leaves the state untouched. An empty inner result
    // means the cursor is hidden.
    auto pos = injector.cursor_normalized(display);
    if (!pos) return std::nullopt;
    if (!*pos) {
        // A hidden cursor is reported only once. Clearing the last position means the next visible
        // position is always sent.
        if (!shown_) return std::nullopt;
        shown_ = false;
        last_cursor_.reset();
        return host_msg::Cursor{0, 0, false};
    }
    const double x = (*pos)->x, y = (*pos)->y;
    // The comparison is against the last position sent, not the last one read. Example: 0.50004
    // after 0.5 is dropped, but slow drift is sent once it passes the band.
    if (last_cursor_ && shown_ && std::abs(x - last_cursor_->first) <= CURSOR_DEAD_BAND &&
        std::abs(y - last_cursor_->second) <= CURSOR_DEAD_BAND)
        return std::nullopt;
    last_cursor_ = {x, y};
    shown_ = true;
    return host_msg::Cursor{round_to(x, 10000), round_to(y, 10000), true};
}

CtlHostMsg TickState::stats(const stream::Ctx& ctx, Instant now) {
    const double elapsed =
        std::max(std::chrono::duration<double>(now - last_stats_).count(), 0.001);
    host_msg::Stats out;
    {
        auto s = ctx.shared->lock();
        // With no frames, enc_ms keeps its default and nothing is divided by zero. Example: 30
        // frames taking 150 ms give 5.0.
        if (s->frames > 0) {
            const double ms = std::chrono::duration<double, std::milli>(s->encode_time).count();
            out.enc_ms = round_to(ms / s->frames, 100);
        }
        out.fps = round_u32(s->frames / elapsed);
        // Example: 250000 bytes over 1.0 s is 2,000,000 bits, so 2000 kbps.
        out.kbps = round_u32(static_cast<double>(s->bytes) * 8 / 1000 / elapsed);
        out.w = s->width;
        out.h = s->height;
        out.bwe_kbps = s->bwe_kbps;
        // The counters are zeroed under the same lock they were read under, so no frame falls
        // between reading and resetting.
        s->frames = 0;
        s->bytes = 0;
        s->encode_time = {};
    }
    last_stats_ = now;
    return out;
}

std::vector<CtlHostMsg> TickState::step(const stream::Ctx& ctx,
                                        quillmar_input::injector::Injector& injector,
                                        const SharedPerms& perms, Instant now) {
    std::vector<CtlHostMsg> out;
    bool open = false;
    std::uint32_t display = 0;
    {
        auto s = ctx.shared->lock();
        open = s->ctl_open;
        display = s->display;
    }
    if (!open) return out;
    if (auto c = cursor(injector, display)) out.push_back(std::move(*c));
    // A clock that went backwards has not yet reached the next second.
    if (now >= last_stats_ && now - last_stats_ >= STATS_EVERY) out.push_back(stats(ctx, now));
    if (now >= last_clipboard_ && now - last_clipboard_ >= CLIPBOARD_EVERY && perms &&
        perms->contains(Perm::Clipboard)) {
        // Without the permission the time stays, so the next tick asks again.
        last_clipboard_ = now;
        if (auto clip = clipboard_change(ctx)) out.push_back(std::move(*clip));
    }
    return out;
}

boost::asio::awaitable<void> run(stream::Ctx ctx,
                                 std::shared_ptr<quillmar_input::injector::Injector> injector,
                                 SharedPerms perms, std::unique_ptr<session::Ticker> ticks) {
    TickState state(ctx.state->now());
    for (;;) {
        co_await ticks->tick();
        // This check comes before any message is built, so a closed session sends nothing more.
        if (ctx.session->is_closed()) co_return;
        const auto messages = state.step(ctx, *injector, perms, ctx.state->now());
        for (const auto& m : messages)
            co_await stream::send_ctl(*ctx.session, m);
    }
}

} // namespace quillmar_host::session::ticker
