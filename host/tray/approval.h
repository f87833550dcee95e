// The window "Pairing Request", one per pending pairing request: who asks, the code the phone
// shows, a field for typing it, a countdown to the automatic denial, and Approve and Deny. The
// window arms itself only while it stays visible and still; what a click on Approve may do is the
// event loop's Approve gate (Ui::on_approve), which reads the window's context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/pairing.h"
#include "platform/appkit.h"

namespace quillmar_host::tray::approval {

namespace pk = quillmar_platform::appkit;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view TITLE = "Pairing Request";
inline constexpr double WIDTH = 380;
inline constexpr double HEIGHT = 404;
// Each further window is placed this much lower and further left.
inline constexpr double CASCADE = 28;
inline constexpr std::uint64_t DECISION_SECS = 60;

inline constexpr std::string_view HINT_TYPE = "Type the code your phone shows to enable Approve.";
inline constexpr std::string_view HINT_CHECK = "Check the device name and address above.";
inline constexpr std::string_view HINT_MATCH =
    "Codes match. Approve only if you started this pairing.";
inline constexpr std::string_view HINT_CONTROL =
    "Approve is off while a device can control this Mac. End that session first.";

// Button tags of request `id`; 0 (ignored by the event loop) when the tag would overflow.
std::int64_t approve_tag(std::uint64_t id);
std::int64_t deny_tag(std::uint64_t id);

// What a clicked approval button asks: approve or deny request `id`.
struct TagClick {
    std::uint64_t id = 0;
    bool approve = false;
    friend bool operator==(const TagClick&, const TagClick&) = default;
};
// The request and button of a tag made by approve_tag or deny_tag; none for a tag of 0 or below
// (an overflowed tag, or the fixed tags of the other windows' buttons).
std::optional<TagClick> decode_tag(std::int64_t tag);

// "Denied automatically in m:ss" for 0 to 60 seconds left.
std::string countdown_text(std::uint64_t left);
// "Unknown device", "Android", "iPhone or iPad", or the system's name as the device gave it.
std::string platform_text(std::string_view device_os);
// "tailnet" for an address in 100.64.0.0/10 or fd7a:115c:a1e0::/48, else "local network".
std::string_view network_text(const quillmar_base::IpAddr& peer);

// What the Approve gate reads of a window.
struct Context {
    std::uint64_t age_secs = 0;
    bool armed = false;
    bool code_typed = false;
    bool control_live = false;
};

// The digits of `typed` equal `code` (not empty), compared without an early exit.
bool code_matches(std::string_view typed, std::string_view code);

class ApprovalWindow {
public:
    // Builds the window for the request, the n-th one open (cascaded from the top-right corner of
    // the main screen's visible frame), with the code field focused, in front without activating
    // the application; then ticks it once.
    static ApprovalWindow open(const pairing::PendingView& request, std::size_t n,
                               bool control_live, Instant now);

    // Whether the window is visible and uncovered; re-arms when it moved, resized or was hidden;
    // and whether the typed code matches.
    Context context(std::uint64_t age_secs, bool control_live, Instant now);
    // Enables Approve when the request is under 60 s old, armed, the code typed and no session
    // can control this Mac; updates the hint and the countdown.
    void tick(std::uint64_t age_secs, bool control_live, Instant now);

    Instant opened() const { return opened_; }
    const std::shared_ptr<pk::Window>& window() const { return window_; }
    const std::shared_ptr<pk::TextField>& code_field() const { return code_field_; }
    const std::shared_ptr<pk::TextField>& hint_label() const { return hint_label_; }
    const std::shared_ptr<pk::TextField>& countdown_label() const { return countdown_label_; }
    const std::shared_ptr<pk::Button>& approve_button() const { return approve_button_; }

private:
    struct Frame {
        std::int64_t x = 0, y = 0, width = 0, height = 0;
        friend bool operator==(const Frame&, const Frame&) = default;
    };
    std::optional<Frame> stable_frame_;
    std::optional<Instant> armed_since_;
    std::string code_;
    Instant opened_{};
    std::shared_ptr<pk::Window> window_;
    std::shared_ptr<pk::TextField> countdown_label_;
    std::shared_ptr<pk::TextField> hint_label_;
    std::shared_ptr<pk::TextField> code_field_;
    std::shared_ptr<pk::Button> approve_button_;
    bool approve_enabled_ = false;
    bool countdown_urgent_ = false;
};

} // namespace quillmar_host::tray::approval
