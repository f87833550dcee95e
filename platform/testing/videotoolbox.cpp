/*
 * Implements the scripted encoder service. create_compression_session applies the creation
 * refusals, records each attempt, then wraps a session from the x264 model, or no session at all
 * when manual mode is on, in a Session. Each Session checks the owner's scripted statuses under
 * the owner's mutex before it forwards a call, and adds to the owner's records of properties,
 * submissions, completions and invalidations. The owner keeps a raw pointer to the newest session
 * so that deliver() can call its output callback, and the session clears that pointer when it is
 * destroyed. A status of 0 means no scripted failure.
 */
#include "platform/testing/videotoolbox.h"

namespace quillmar_platform::testing {

using namespace videotoolbox;

// Holds its owner through a shared_ptr, so the owner's mutex and records outlive every session.
class ScriptedVideoToolbox::Session final : public CompressionSession {
public:
    Session(std::shared_ptr<ScriptedVideoToolbox> owner, CompressionSessionRef inner,
            OutputCallback callback, void* context)
        : owner_(std::move(owner)), inner_(std::move(inner)), callback_(callback),
          context_(context) {}
    // Invalidates first, which is counted once. It then clears newest_ only if that still points
    // here, so destroying an older session leaves a newer one reachable by deliver().
    ~Session() override {
        invalidate();
        std::lock_guard lock(owner_->mu_);
        if (owner_->newest_ == this) owner_->newest_ = nullptr;
    }

    Status set_property(PropertyKey key, const PropertyValue& value) override {
        {
            std::lock_guard lock(owner_->mu_);
            // The property is recorded before the refusal check, so refused properties also appear
            // in properties(). A stored status of 0 counts as no refusal.
            owner_->properties_.emplace_back(key, value);
            auto it = owner_->property_refusals_.find(key);
            if (it != owner_->property_refusals_.end() && it->second != 0) return it->second;
        }
        // A manual session has no inner session, so it accepts everything with NO_ERR.
        return inner_ ? inner_->set_property(key, value) : NO_ERR;
    }

    Status prepare_to_encode_frames() override {
        {
            std::lock_guard lock(owner_->mu_);
            if (owner_->prepare_failure_ != 0) return owner_->prepare_failure_;
        }
        return inner_ ? inner_->prepare_to_encode_frames() : NO_ERR;
    }

    Status encode_frame(const corevideo::PixelBufferRef& image, coremedia::Time pts,
                        coremedia::Time duration, const std::optional<FrameOptions>& options,
                        std::uint64_t frame_ref, std::uint32_t* info_flags) override {
        {
            std::lock_guard lock(owner_->mu_);
            // Width and height are 0 for a null image, and force_key_frame is false when no
            // options are given.
            owner_->submissions_.push_back(
                {frame_ref, pts, duration, options && options->force_key_frame,
                 image ? image->width() : 0, image ? image->height() : 0});
            // Counts submissions across all sessions. fail_submission(3, s) fails the third
            // submission made anywhere, and only that one, because the count only grows. 0
            // disables it. The failing submission is still recorded.
            if (owner_->fail_nth_ && owner_->submissions_.size() == owner_->fail_nth_)
                return owner_->submission_failure_;
        }
        if (!inner_) {
            // Nothing is encoded here; the test must call deliver() to produce outputs.
            if (info_flags) *info_flags = 0;
            return NO_ERR;
        }
        return inner_->encode_frame(image, pts, duration, options, frame_ref, info_flags);
    }

    Status complete_frames(coremedia::Time until) override {
        {
            std::lock_guard lock(owner_->mu_);
            // Counted even when the completion fails.
            ++owner_->completions_;
            if (owner_->completion_failure_ != 0) return owner_->completion_failure_;
        }
        return inner_ ? inner_->complete_frames(until) : NO_ERR;
    }

    void invalidate() override {
        {
            std::lock_guard lock(owner_->mu_);
            // Makes invalidation idempotent: an explicit invalidate followed by the destructor is
            // counted once, and the model session is invalidated once.
            if (invalidated_) return;
            invalidated_ = true;
            ++owner_->invalidations_;
        }
        if (inner_) inner_->invalidate();
    }

    void deliver(std::uint64_t ref, Status status, std::uint32_t flags,
                 const coremedia::SampleBufferRef& sample) {
        // Runs without the owner's lock held, so the callback can call back into the service.
        callback_(context_, ref, status, flags, sample);
    }

private:
    std::shared_ptr<ScriptedVideoToolbox> owner_;
    CompressionSessionRef inner_;
    OutputCallback callback_;
    void* context_;
    bool invalidated_ = false;
};

void ScriptedVideoToolbox::refuse_low_latency(Status status) {
    std::lock_guard lock(mu_);
    low_latency_refusal_ = status;
}

void ScriptedVideoToolbox::refuse_creations(Status status) {
    std::lock_guard lock(mu_);
    creation_refusal_ = status;
}

void ScriptedVideoToolbox::refuse_property(PropertyKey key, Status status) {
    std::lock_guard lock(mu_);
    // Storing 0 lifts an earlier refusal for this key.
    property_refusals_[key] = status;
}

void ScriptedVideoToolbox::fail_prepare(Status status) {
    std::lock_guard lock(mu_);
    prepare_failure_ = status;
}

// Replaces any earlier setting. nth counts from the first recorded submission, not from this call,
// so after five submissions fail_submission(3, s) never fires.
void ScriptedVideoToolbox::fail_submission(std::size_t nth, Status status) {
    std::lock_guard lock(mu_);
    fail_nth_ = nth;
    submission_failure_ = status;
}

void ScriptedVideoToolbox::fail_completion(Status status) {
    std::lock_guard lock(mu_);
    completion_failure_ = status;
}

void ScriptedVideoToolbox::manual(bool on) {
    std::lock_guard lock(mu_);
    manual_ = on;
}

std::vector<ScriptedVideoToolbox::Creation> ScriptedVideoToolbox::creations() const {
    std::lock_guard lock(mu_);
    return creations_;
}

std::vector<std::pair<PropertyKey, PropertyValue>> ScriptedVideoToolbox::properties() const {
    std::lock_guard lock(mu_);
    return properties_;
}

std::optional<PropertyValue> ScriptedVideoToolbox::last_value(PropertyKey key) const {
    std::lock_guard lock(mu_);
    // Searches from the back, so the latest value set for the key wins, refused sets included.
    for (auto it = properties_.rbegin(); it != properties_.rend(); ++it)
        if (it->first == key) return it->second;
    return std::nullopt;
}

std::vector<ScriptedVideoToolbox::Submission> ScriptedVideoToolbox::submissions() const {
    std::lock_guard lock(mu_);
    return submissions_;
}

std::size_t ScriptedVideoToolbox::completions() const {
    std::lock_guard lock(mu_);
    return completions_;
}

std::size_t ScriptedVideoToolbox::invalidations() const {
    std::lock_guard lock(mu_);
    return invalidations_;
}

void ScriptedVideoToolbox::deliver(std::uint64_t frame_ref, Status status, std::uint32_t flags,
                                   const coremedia::SampleBufferRef& sample) {
    Session* s;
    {
        std::lock_guard lock(mu_);
        // The pointer is copied under the lock but used after it is released. With no session,
        // nothing happens.
        s = newest_;
    }
    if (s) s->deliver(frame_ref, status, flags, sample);
}

Status ScriptedVideoToolbox::create_compression_session(
    std::int32_t width, std::int32_t height, std::uint32_t codec,
    const std::optional<EncoderSpecification>& spec, OutputCallback callback, void* context,
    CompressionSessionRef& out) {
    // Cleared first, so a refused or failed creation leaves out empty.
    out.reset();
    bool manual;
    {
        std::lock_guard lock(mu_);
        // A creation refusal takes precedence. The low-latency refusal applies only when it is 0
        // and the spec asks for low-latency rate control.
        Status refusal = creation_refusal_;
        if (refusal == 0 && spec && spec->enable_low_latency_rate_control)
            refusal = low_latency_refusal_;
        // Records the scripted status only: a creation that the model itself rejects is recorded
        // with 0.
        creations_.push_back({width, height, spec, refusal});
        if (refusal != 0) return refusal;
        // Copied under the lock, so the mode in force at creation time decides.
        manual = manual_;
    }
    CompressionSessionRef inner;
    if (!manual) {
        Status s =
            model_.create_compression_session(width, height, codec, spec, callback, context, inner);
        if (s != NO_ERR) return s;
    }
    auto session =
        std::make_unique<Session>(shared_from_this(), std::move(inner), callback, context);
    {
        std::lock_guard lock(mu_);
        // Each creation replaces the newest session, so deliver() targets the latest one.
        newest_ = session.get();
    }
    out = std::move(session);
    return NO_ERR;
}

} // namespace quillmar_platform::testing
