// A scriptable ScreenCaptureKit for tests: it forwards to the virtual screen, records every call
// (content reads, filters, streams and what was done to them), and fails chosen operations with
// chosen errors.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/screencapture.h"

namespace quillmar_platform::testing {

class ScriptedScreenCapture final : public screencapture::Service,
                                    public std::enable_shared_from_this<ScriptedScreenCapture> {
public:
    enum class Op : std::uint8_t { Start, UpdateFilter, UpdateConfiguration, Stop };

    // The next content read fails with this error (once).
    void fail_content(screencapture::Error error);
    // Every later operation of this kind on any stream fails with this error (once).
    void fail(Op op, screencapture::Error error);

    // Every call, in order: "content", "filter <id>", "stream <w>x<h>", "start",
    // "filter-update <id>", "config <w>x<h>@<timescale>", "stop".
    std::vector<std::string> calls() const;
    void clear_calls();

    void get_shareable_content(screencapture::ContentCompletion done) override;
    quillmar_base::Result<screencapture::ContentFilter, screencapture::Error>
    make_display_filter(screencapture::DisplayRef display,
                        std::vector<std::int64_t> excluded_windows) override;
    quillmar_base::Result<screencapture::StreamRef, screencapture::Error>
    create_stream(const screencapture::ContentFilter& filter,
                  const screencapture::StreamConfiguration& config) override;

private:
    class Stream;
    void record(std::string call);
    std::optional<screencapture::Error> take_failure(Op op);

    mutable std::mutex mu_;
    screencapture::VirtualScreen model_;
    std::optional<screencapture::Error> content_failure_;
    std::vector<std::pair<Op, screencapture::Error>> failures_;
    std::vector<std::string> calls_;
};

// Installs a fresh ScriptedScreenCapture for the life of the guard.
struct ScopedScreenCapture {
    std::shared_ptr<ScriptedScreenCapture> fake = std::make_shared<ScriptedScreenCapture>();
    ScopedService<screencapture::Service> installed{screencapture::slot(), fake};
};

} // namespace quillmar_platform::testing
