// A scriptable VideoToolbox for tests. Sessions it creates forward to the working model (real
// H.264 from libx264) unless made manual, record every property and submission, and refuse
// chosen creations, properties, preparations, submissions and completions with chosen statuses.
// A manual session encodes nothing: the test delivers outputs through its callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/videotoolbox.h"

namespace quillmar_platform::testing {

class ScriptedVideoToolbox final : public videotoolbox::Service,
                                   public std::enable_shared_from_this<ScriptedVideoToolbox> {
public:
    struct Creation {
        std::int32_t width = 0;
        std::int32_t height = 0;
        std::optional<videotoolbox::EncoderSpecification> spec;
        videotoolbox::Status status = 0;
    };
    struct Submission {
        std::uint64_t frame_ref = 0;
        coremedia::Time pts;
        coremedia::Time duration;
        bool force_key_frame = false;
        std::size_t width = 0;
        std::size_t height = 0;
    };

    // Creations that ask for a low-latency encoder fail with `status` (0: they work).
    void refuse_low_latency(videotoolbox::Status status);
    // Every creation fails with `status` (0: they work).
    void refuse_creations(videotoolbox::Status status);
    void refuse_property(videotoolbox::PropertyKey key, videotoolbox::Status status);
    void fail_prepare(videotoolbox::Status status);
    // The nth submission (1-based, over every session) fails with `status`.
    void fail_submission(std::size_t nth, videotoolbox::Status status);
    void fail_completion(videotoolbox::Status status);
    // Sessions made from now on encode nothing; see deliver().
    void manual(bool on);

    std::vector<Creation> creations() const;
    // Every property set that reached a session (refused ones too), in order.
    std::vector<std::pair<videotoolbox::PropertyKey, videotoolbox::PropertyValue>>
    properties() const;
    std::optional<videotoolbox::PropertyValue> last_value(videotoolbox::PropertyKey key) const;
    std::vector<Submission> submissions() const;
    std::size_t completions() const;
    std::size_t invalidations() const;

    // Calls the output callback of the newest live session as the system would.
    void deliver(std::uint64_t frame_ref, videotoolbox::Status status, std::uint32_t flags,
                 const coremedia::SampleBufferRef& sample);

    videotoolbox::Status
    create_compression_session(std::int32_t width, std::int32_t height, std::uint32_t codec,
                               const std::optional<videotoolbox::EncoderSpecification>& spec,
                               videotoolbox::OutputCallback callback, void* context,
                               videotoolbox::CompressionSessionRef& out) override;

private:
    class Session;
    friend class Session;

    mutable std::mutex mu_;
    videotoolbox::X264 model_;
    videotoolbox::Status low_latency_refusal_ = 0;
    videotoolbox::Status creation_refusal_ = 0;
    std::map<videotoolbox::PropertyKey, videotoolbox::Status> property_refusals_;
    videotoolbox::Status prepare_failure_ = 0;
    std::size_t fail_nth_ = 0;
    videotoolbox::Status submission_failure_ = 0;
    videotoolbox::Status completion_failure_ = 0;
    bool manual_ = false;
    std::vector<Creation> creations_;
    std::vector<std::pair<videotoolbox::PropertyKey, videotoolbox::PropertyValue>> properties_;
    std::vector<Submission> submissions_;
    std::size_t completions_ = 0;
    std::size_t invalidations_ = 0;
    Session* newest_ = nullptr;
};

// Installs a fresh ScriptedVideoToolbox for the life of the guard.
struct ScopedVideoToolbox {
    std::shared_ptr<ScriptedVideoToolbox> fake = std::make_shared<ScriptedVideoToolbox>();
    ScopedService<videotoolbox::Service> installed{videotoolbox::slot(), fake};
};

} // namespace quillmar_platform::testing
