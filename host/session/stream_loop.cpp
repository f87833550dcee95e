// The stream's event loop and the sender of the host's "ctl" messages.
#include <string>

#include "base/log.h"
#include "base/sync/blocking.h"
#include "host/audit.h"
#include "host/session/actions.h"
#include "host/session/privileged.h"
#include "host/session/stream.h"
#include "host/state.h"

namespace quillmar_host::session::stream {

namespace {

// The loop takes WebRTC session events one at a time and hands each data-channel message to the
// dispatcher. It then awaits each returned action in order through carry_out before it reads the
// next event. carry_out sends each action to the pipeline, the session, the privileged helpers or
// the audit log. A setStream goes through Control, which lets the actions code drive the shared
// stream state and the pipeline. When the event source ends or a disconnect arrives, the loop
// releases all held input through the dispatcher's injector. send_ctl serializes a host message
// and sends it on the Ctl channel, and it only logs its failures.
constexpr std::string_view TARGET = "quillmar_host::session::stream";

namespace ev = quillmar_rtc::events::event;
using quillmar_base::err;

// The running stream as the "setStream" steps see it.
class Control final : public actions::StreamControl {
public:
    explicit Control(Ctx& ctx) : ctx_(ctx) {}

    // Config and display are read in one hold of the lock, so the merge starts from a pair that
    // belongs together.
    actions::Merged current() override {
        auto s = ctx_.shared->lock();
        return {s->config, s->display};
    }
    std::vector<quillmar_proto::messages::common::DisplayInfo> displays() override {
        return ctx_.state->displays();
    }
    bool synthetic() const override { return ctx_.state->config.synthetic; }
    std::uint32_t estimate() override { return ctx_.shared->lock()->estimate(); }
    // The pipeline's set_stream runs through spawn_blocking, so the loop's coroutine is not
    // stalled while the pipeline reconfigures. The lambda captures the pipeline pointer and the
    // config by value, so the job does not reach back into ctx_.
    asio::awaitable<Result<void, MediaError>> set_stream(StreamConfig config) override {
        auto job = [p = ctx_.pipeline, config] { return p->set_stream(config); };
        co_return co_await quillmar_base::sync::spawn_blocking(std::move(job));
    }
    asio::awaitable<Result<void, RtcError>> set_bitrate(std::uint32_t min_kbps,
                                                        std::uint32_t max_kbps) override {
        co_return co_await ctx_.session->set_bitrate(min_kbps, max_kbps);
    }
    // All four writes happen in one hold of the lock, so no reader sees the new config with the
    // old bitrate, display or announced state. announced is cleared as part of the same change.
    void commit(const actions::Merged& merged, std::uint32_t encoder_kbps) override {
        auto s = ctx_.shared->lock();
        s->config = merged.config;
        s->bitrate = encoder_kbps;
        s->display = merged.display;
        s->announced.reset();
    }
    void force_keyframe() override { ctx_.pipeline->force_keyframe(); }

private:
    // This is a reference, so a Control must not outlive the Ctx. carry_out builds one on the
    // stack for a single setStream.
    Ctx& ctx_;
};

// Each action is matched by its variant alternative. An alternative not listed here falls through
// and does nothing.
asio::awaitable<void> carry_out(dispatch::Action action, dispatch::Dispatcher& dispatcher,
                                Ctx& ctx) {
    namespace act = dispatch::action;
    if (auto* send = std::get_if<act::Send>(&action)) {
        co_await send_ctl(*ctx.session, send->message);
    } else if (std::holds_alternative<act::Keyframe>(action)) {
        ctx.pipeline->force_keyframe();
    } else if (auto* set = std::get_if<act::SetStream>(&action)) {
        Control control(ctx);
        auto merged = actions::merge_stream(control, *set);
        co_await actions::apply_stream(control, dispatcher, std::move(merged));
    } else if (auto* power = std::get_if<act::Power>(&action)) {
        // Taken up only while the stream runs; the pass holds the stream's end until it is done.
        auto pass = ctx.gate->enter();
        // Without a pass there is no result message either: the power request is dropped silently.
        if (!pass) co_return;
        (void)co_await privileged::power(ctx.state, ctx.session_id, ctx.device_id, power->action,
                                         ctx.gate);
    } else if (std::holds_alternative<act::Unlock>(action)) {
        auto pass = ctx.gate->enter();
        // The code starts as "denied", so a refusal at the gate is answered like a failed unlock.
        // If privileged::unlock yields nullopt, the reply is ok:true.
        std::optional<std::string> code("denied");
        if (pass) {
            auto injector = dispatcher.injector();
            code = co_await privileged::unlock(ctx.state, ctx.session_id, ctx.device_id,
                                               std::move(injector), ctx.gate);
        }
        // With no code, result() writes ok:true; with a code, it writes ok:false and includes the
        // code.
        const auto reply = dispatch::result("unlock", code ? std::optional<std::string_view>(*code)
                                                           : std::nullopt);
        co_await send_ctl(*ctx.session, reply);
    } else if (std::holds_alternative<act::ClipboardSeen>(action)) {
        // The dispatcher recorded the count in the stream's clipboard mark in the same hold of
        // the mark's lock as the write itself; recording it again here could only move the mark
        // back past a later change of the host's own.
    } else if (auto* launch = std::get_if<act::Launch>(&action)) {
        // Both success and failure are audited. A failed launch's reply is a separate Send action
        // that the dispatcher returns after this one.
        ctx.state->audit.record(
            audit::Launch{ctx.session_id, ctx.device_id, launch->bundle_id, launch->ok});
    }
}

} // namespace

// A serialization error drops the message with an error log. A send error is logged only at debug
// level. The caller never learns of either.
asio::awaitable<void> send_ctl(RtcSession& session, const CtlHostMsg& message) {
    std::string text;
    text.reserve(128);
    try {
        text = quillmar_proto::messages::dc::write_ctl_host(message);
    } catch (const std::exception& e) {
        QLOG_ERROR(TARGET, "ctl serialize failed", {"error", e.what()});
        co_return;
    }
    auto sent = co_await session.send_text(DataChannel::Ctl, std::move(text));
    if (!sent) QLOG_DEBUG(TARGET, "ctl send failed", {"error", sent.error()});
}

// The loop owns the dispatcher for the life of the stream.
asio::awaitable<void> event_loop(std::unique_ptr<dispatch::Dispatcher> dispatcher, Ctx ctx,
                                 EventReceiver events) {
    for (;;) {
        auto next = co_await events.recv();
        // An empty recv means the event source has closed; the loop then ends the same way as on a
        // disconnect.
        if (!next) break;
        if (std::holds_alternative<ev::Disconnected>(*next)) {
            QLOG_INFO(TARGET, "webrtc disconnected",
                      {"reason", std::get<ev::Disconnected>(*next).reason});
            break;
        }
        if (std::holds_alternative<ev::Connected>(*next)) {
            QLOG_INFO(TARGET, "webrtc connected");
        } else if (auto* open = std::get_if<ev::ChannelOpen>(&*next)) {
            // Only the Ctl channel's opening is recorded; other channels opening change nothing.
            if (open->channel == DataChannel::Ctl) ctx.shared->lock()->ctl_open = true;
        } else if (auto* msg = std::get_if<ev::ChannelMessage>(&*next)) {
            // Activity is touched for every message before dispatch, including ones the dispatcher
            // later drops as malformed.
            ctx.activity->touch();
            // The bytes are viewed as text without any check; the dispatcher rejects non-UTF-8 and
            // malformed input.
            const std::string_view text(reinterpret_cast<const char*>(msg->data.data()),
                                        msg->data.size());
            auto todo = dispatcher->handle(msg->channel, text, ctx.state->now());
            // Actions are awaited one after another. A slow setStream or unlock therefore delays
            // every later event, including the disconnect.
            for (auto& action : todo)
                co_await carry_out(std::move(action), *dispatcher, ctx);
        } else if (std::holds_alternative<ev::KeyframeNeeded>(*next)) {
            // The driver has already weighed the request against the keyframes on their way.
            ctx.pipeline->force_keyframe();
        } else if (auto* bwe = std::get_if<ev::BandwidthEstimate>(&*next)) {
            // on_estimate decides under the lock whether the encoder rate should move. The
            // pipeline is only called when it returns a target.
            const auto target = ctx.shared->lock()->on_estimate(bwe->kbps);
            if (target) ctx.pipeline->set_bitrate(*target);
        } else if (auto* st = std::get_if<ev::Stats>(&*next)) {
            const auto& s = st->stats;
            QLOG_DEBUG(TARGET, "rtc stats", {"sent", s.sent}, {"dropped", s.dropped},
                       {"bwe", s.bwe ? fmt::format("{}", *s.bwe) : std::string("none")},
                       {"rtt", s.peer.rtt ? fmt::format("{}us", s.peer.rtt->count())
                                          : std::string("none")},
                       {"refused", s.refused});
            // Only a stats report that carries an estimate updates bwe_kbps; a report without one
            // leaves the last value in place.
            if (s.bwe) ctx.shared->lock()->bwe_kbps = shared::saturate(*s.bwe);
        }
    }
    // No key or button stays down once the client can no longer lift it.
    if (auto r = dispatcher->injector()->release_all(); !r)
        QLOG_WARN(TARGET, "release_all failed", {"error", r.error()});
}

} // namespace quillmar_host::session::stream
