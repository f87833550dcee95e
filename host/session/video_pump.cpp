// The video pump: encoded frames from the pipeline to the driver's paced queue.
#include <algorithm>
#include <chrono>
#include <optional>

#include "base/log.h"
#include "host/session/stream.h"

namespace quillmar_host::session::stream {

namespace {
constexpr std::string_view TARGET = "quillmar_host::session::video_pump";
} // namespace

asio::awaitable<void> video_pump(std::shared_ptr<RtcSession> session, FrameReceiver frames,
                                 shared::Shared shared, WsOut ws) {
    for (;;) {
        auto frame = co_await frames.recv();
        if (!frame) co_return; // the pipeline has stopped
        if (session->is_closed()) co_return;
        std::optional<quillmar_proto::messages::ws::host::Stream> announce;
        std::uint32_t fps = 0;
        {
            auto s = shared->lock();
            announce = s->on_frame(*frame);
            fps = s->config.fps;
        }
        if (announce) {
            // Before the frame that caused it: the client learns the size first.
            quillmar_proto::messages::ws::WsHostMsg msg = *announce;
            (void)co_await ws(std::move(msg));
        }
        QueuedFrame queued;
        queued.data = frame->data; // shared, not copied
        queued.pts = frame->pts;
        queued.enqueued_at = std::chrono::steady_clock::now();
        queued.keyframe = frame->keyframe;
        // The pacer lets two frame intervals' worth of the rate through at once: at a low frame
        // rate a steady frame is larger than its window.
        queued.interval = std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(fps, 1u);
        // With the source's own trace of when a frame was drawn, this splits the host's part of
        // a frame's latency into encoding and the hand-offs on either side of it.
        QLOG_TRACE(TARGET, "video frame queued", {"pts_ns", queued.pts.count()},
                   {"encode_ns", frame->encode_time.count()},
                   {"queued_ns", queued.enqueued_at.time_since_epoch().count()},
                   {"keyframe", queued.keyframe}, {"bytes", queued.data.size()});
        (void)session->push_video(std::move(queued));
    }
}

} // namespace quillmar_host::session::stream
