/*
 * Implements the scripted capture service. Each service call is recorded as a string and then
 * forwarded to a VirtualScreen model. Streams it creates are wrapped so that start, filter-update,
 * configuration and stop are recorded too, and can fail with a queued error. Each scripted failure
 * is used once: content failures come from a single slot, and stream failures from a list searched
 * by operation. Errors are posted to the completion queue, as real completions are. create_stream
 * uses shared_from_this, so the service must be owned by a shared_ptr.
 */
#include "platform/testing/screencapture.h"

#include <fmt/format.h>

namespace quillmar_platform::testing {

using namespace screencapture;

// Holds a shared_ptr to its owner, so recording and failure lookup still work after the test drops
// its own handle.
class ScriptedScreenCapture::Stream final : public screencapture::Stream {
public:
    Stream(std::shared_ptr<ScriptedScreenCapture> owner, StreamRef inner)
        : owner_(std::move(owner)), inner_(std::move(inner)) {}

    // Neither recorded nor scriptable: outputs attach straight to the model stream, so frames come
    // from the model.
    std::optional<Error> add_stream_output(OutputType type, OutputHandler handler,
                                           dispatch::QueueRef queue) override {
        return inner_->add_stream_output(type, std::move(handler), std::move(queue));
    }
    void start_capture(Completion done) override {
        owner_->record("start");
        // With a Start failure queued, the model stream is never started, and done receives the
        // error asynchronously.
        if (auto e = owner_->take_failure(Op::Start)) return fail(std::move(done), *e);
        inner_->start_capture(std::move(done));
    }
    void update_content_filter(ContentFilter filter, Completion done) override {
        owner_->record(
            fmt::format("filter-update {}", filter.display ? filter.display->display_id : 0));
        if (auto e = owner_->take_failure(Op::UpdateFilter)) return fail(std::move(done), *e);
        inner_->update_content_filter(std::move(filter), std::move(done));
    }
    void update_configuration(StreamConfiguration config, Completion done) override {
        // A 1920 by 1080 configuration with timescale 60 is recorded as "config 1920x1080@60".
        owner_->record(fmt::format("config {}x{}@{}", config.width, config.height,
                                   config.minimum_frame_interval.timescale));
        if (auto e = owner_->take_failure(Op::UpdateConfiguration))
            return fail(std::move(done), *e);
        inner_->update_configuration(config, std::move(done));
    }
    void stop_capture(Completion done) override {
        owner_->record("stop");
        if (auto e = owner_->take_failure(Op::Stop)) {
            // The capture ends all the same; only the report is an error.
            inner_->stop_capture([](std::optional<Error>) {});
            return fail(std::move(done), *e);
        }
        inner_->stop_capture(std::move(done));
    }

private:
    // Posts done to the completion queue instead of calling it inline, so callers see the same
    // asynchrony on failure as on success.
    static void fail(Completion done, Error e) {
        completion_queue().async([done = std::move(done), e = std::move(e)] { done(e); });
    }
    std::shared_ptr<ScriptedScreenCapture> owner_;
    StreamRef inner_;
};

void ScriptedScreenCapture::fail_content(Error error) {
    std::lock_guard lock(mu_);
    content_failure_ = std::move(error);
}

void ScriptedScreenCapture::fail(Op op, Error error) {
    std::lock_guard lock(mu_);
    failures_.emplace_back(op, std::move(error));
}

std::vector<std::string> ScriptedScreenCapture::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

void ScriptedScreenCapture::clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
}

void ScriptedScreenCapture::record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
}

std::optional<Error> ScriptedScreenCapture::take_failure(Op op) {
    std::lock_guard lock(mu_);
    // Takes the first queued failure for op, so two fail(Op::Stop, ...) calls make the next two
    // stops fail in order. Failures queued for other operations stay in place.
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (it->first != op) continue;
        Error e = std::move(it->second);
        failures_.erase(it);
        return e;
    }
    return std::nullopt;
}

void ScriptedScreenCapture::get_shareable_content(ContentCompletion done) {
    // The call is recorded before the failure check, so failed reads also appear in calls().
    record("content");
    std::optional<Error> failure;
    {
        std::lock_guard lock(mu_);
        failure = std::move(content_failure_);
        // Moving out of an optional leaves it engaged, so the reset is what makes the failure
        // one-shot.
        content_failure_.reset();
    }
    if (failure) {
        completion_queue().async(
            [done = std::move(done), e = std::move(*failure)] { done(std::nullopt, e); });
        return;
    }
    model_.get_shareable_content(std::move(done));
}

quillmar_base::Result<ContentFilter, Error>
ScriptedScreenCapture::make_display_filter(DisplayRef display, std::vector<std::int64_t> excluded) {
    record(fmt::format("filter {}", display ? display->display_id : 0));
    return model_.make_display_filter(std::move(display), std::move(excluded));
}

quillmar_base::Result<StreamRef, Error>
ScriptedScreenCapture::create_stream(const ContentFilter& filter,
                                     const StreamConfiguration& config) {
    record(fmt::format("stream {}x{}", config.width, config.height));
    auto inner = model_.create_stream(filter, config);
    // Errors from the model are passed on unchanged.
    if (!inner) return quillmar_base::err(std::move(inner).error());
    return StreamRef(std::make_shared<Stream>(shared_from_this(), std::move(inner).value()));
}

} // namespace quillmar_platform::testing
