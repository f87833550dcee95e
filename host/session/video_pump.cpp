// The video pump: encoded frames from the pipeline to the driver's paced queue.
#include <chrono>

#include "host/session/stream.h"

namespace quillmar_host::session::stream {

asio::awaitable<void> video_pump(std::shared_ptr<RtcSession> session, FrameReceiver frames,
                                 shared::Shared shared, WsOut ws) {
    for (;;) {
        auto frame = co_await frames.recv();
        if (!frame) co_return; // the pipeline has stopped
        if (session->is_closed()) co_return;
        const auto announce = shared->lock()->on_frame(*frame);
        if (announce) {
            // Before the frame that caused it: the client learns the size first.
            quillmar_proto::messages::ws::WsHostMsg msg = *announce;
            (void)co_await ws(std::move(msg));
        }
        QueuedFrame queued;
        if (frame->data) queued.data.assign(frame->data->begin(), frame->data->end());
        queued.pts = frame->pts;
        queued.enqueued_at = std::chrono::steady_clock::now();
        queued.keyframe = frame->keyframe;
        (void)session->push_video(std::move(queued));
    }
}

} // namespace quillmar_host::session::stream
