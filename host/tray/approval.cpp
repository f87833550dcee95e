/*
 * Builds and updates the pairing-request window, plus the small helpers it relies on. Each button
 * carries a tag that encodes the request id and the choice, and decode_tag reverses it when a
 * click is handled. open lays out the labels, code field and buttons, places the window and ticks
 * once. Each later tick reads context, which tracks how long the window has stayed visible at one
 * frame and whether the typed digits match the code. tick then enables Approve and updates the
 * hint and countdown, touching each control only when its value changes.
 */
#include "host/tray/approval.h"

#include <cmath>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "host/tray/appkit.h"
#include "host/tray/model.h"
#include "host/tray/perm_window.h"

namespace quillmar_host::tray::approval {

namespace {

namespace palette = appkit::palette;
using appkit::LabelStyle;

// Gap in points between the screen's visible frame and the first window's top-right corner.
constexpr double MARGIN = 16;

// Maps id to 2 id + offset, so the two tags of one id are adjacent and never collide with another
// id's: id 5 gives 11 with offset 1 and 12 with offset 2.
std::int64_t tag_of(std::uint64_t id, std::uint64_t offset) {
    constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Returns 0 when 2 id + offset would pass the int64 maximum; the bound is checked before
    // multiplying, so the unsigned arithmetic cannot wrap.
    if (id > (MAX - offset) / 2) return 0;
    return static_cast<std::int64_t>(2 * id + offset);
}

// Sets the label's accessibility text so that a screen reader speaks the digits one by one.
void set_spoken_code(pk::TextField& label, std::string_view code) {
    // For code "482" the text becomes "Pairing code 4 8 2".
    std::string spoken = "Pairing code";
    for (char c : code) {
        spoken += ' ';
        spoken += c;
    }
    label.set_accessibility_label(std::move(spoken));
}

} // namespace

std::int64_t approve_tag(std::uint64_t id) {
    return tag_of(id, 1);
}

std::int64_t deny_tag(std::uint64_t id) {
    return tag_of(id, 2);
}

// Inverse of tag_of: tag 11 gives (11 - 1) / 2 = 5 and is odd, so approve; tag 12 gives 11 / 2 = 5
// and is even, so deny.
std::optional<TagClick> decode_tag(std::int64_t tag) {
    // Zero is the overflow tag; tag_of never yields a negative value.
    if (tag <= 0) return std::nullopt;
    // Approve is odd (2 id + 1), Deny even (2 id + 2).
    return TagClick{static_cast<std::uint64_t>(tag - 1) / 2, tag % 2 == 1};
}

std::string countdown_text(std::uint64_t left) {
    // Clamping keeps the minutes digit at 0 or 1: 60 shows "1:00", 45 shows "0:45", 0 shows
    // "0:00".
    if (left > DECISION_SECS) left = DECISION_SECS;
    return fmt::format("Denied automatically in {}:{:02}", left >= 60 ? 1 : 0, left % 60);
}

std::string platform_text(std::string_view device_os) {
    if (device_os.empty()) return "Unknown device";
    if (device_os == "android") return "Android";
    if (device_os == "ios") return "iPhone or iPad";
    return std::string(device_os);
}

std::string_view network_text(const quillmar_base::IpAddr& peer) {
    return model::via_local_network(peer) ? "local network" : "tailnet";
}

bool code_matches(std::string_view typed, std::string_view code) {
    // Non-digits are dropped first, so "123 456" and "123-456" both match "123456".
    std::string digits;
    for (char c : typed)
        if (c >= '0' && c <= '9') digits += c;
    // An empty code never matches, not even empty input; a length mismatch returns before any
    // digit is compared.
    if (code.empty() || digits.size() != code.size()) return false;
    // Every position is compared whatever the earlier ones gave.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < code.size(); ++i)
        diff |= static_cast<unsigned char>(digits[i] ^ code[i]);
    return diff == 0;
}

ApprovalWindow ApprovalWindow::open(const pairing::PendingView& request, std::size_t n,
                                    bool control_live, Instant now) {
    // The code is kept in the window so later ticks can compare without the request.
    ApprovalWindow w;
    w.code_ = request.sas;
    w.opened_ = now;
    w.window_ = appkit::window(TITLE, WIDTH, HEIGHT);

    auto header = appkit::label("PAIRING REQUEST", LabelStyle{11, pk::weight::SEMIBOLD},
                                palette::ACCENT, {{24, 350}, {332, 14}});
    auto name = appkit::label(fmt::format("\u201C{}\u201D wants to pair", request.device_name),
                              LabelStyle{17, pk::weight::SEMIBOLD}, palette::PRIMARY_TEXT,
                              {{24, 322}, {332, 22}});
    auto details =
        appkit::label(fmt::format("{}  \u00B7  {}  \u00B7  {}", platform_text(request.device_os),
                                  request.peer.to_string(), network_text(request.peer)),
                      LabelStyle{12, pk::weight::REGULAR, pk::TextAlignment::Center, true},
                      palette::SECONDARY_TEXT, {{24, 300}, {332, 16}});
    auto instruction = appkit::label(
        "Approve only if your phone shows this code:", LabelStyle{13, pk::weight::REGULAR},
        palette::SECONDARY_TEXT, {{24, 262}, {332, 18}});
    auto code = appkit::label(model::sas_spaced(request.sas), LabelStyle{40, pk::weight::MEDIUM},
                              palette::PRIMARY_TEXT, {{24, 204}, {332, 52}});
    // Monospaced, so every digit of the spaced code takes the same width.
    code->set_font(pk::Font::monospaced_system(40, pk::weight::MEDIUM));
    set_spoken_code(*code, request.sas);

    // The field starts empty, so the first tick leaves Approve off.
    w.code_field_ = pk::TextField::field();
    w.code_field_->set_frame({{100, 160}, {180, 32}});
    w.code_field_->set_placeholder("type code");
    w.code_field_->set_font(pk::Font::monospaced_system(20, pk::weight::MEDIUM));
    w.code_field_->set_alignment(pk::TextAlignment::Center);
    w.code_field_->set_uses_single_line_mode(true);

    w.hint_label_ = appkit::label(HINT_TYPE, LabelStyle{12, pk::weight::REGULAR},
                                  palette::SECONDARY_TEXT, {{24, 134}, {332, 16}});
    w.countdown_label_ =
        appkit::label("", LabelStyle{12, pk::weight::MEDIUM, pk::TextAlignment::Center, true},
                      palette::SECONDARY_TEXT, {{24, 106}, {332, 16}});

    // Escape triggers Deny.
    auto deny = appkit::button("Deny", deny_tag(request.id), {{120, 24}, {112, 32}});
    deny->set_key_equivalent(std::string(pk::key::ESCAPE));
    w.approve_button_ =
        appkit::GuardedButton::make("Approve", approve_tag(request.id), {{244, 24}, {112, 32}});
    w.approve_button_->set_control_size(pk::ControlSize::Large);
    // Keeping focus off Approve means keys typed in the window cannot press it.
    w.approve_button_->set_refuses_first_responder(true);
    // Starts disabled; only tick turns it on.
    w.approve_button_->set_enabled(false);

    auto content = w.window_->content_view();
    // Frames stack from the header at y 350 down to the buttons at y 24 inside the 404-point-high
    // window.
    for (std::shared_ptr<pk::View> v : std::initializer_list<std::shared_ptr<pk::View>>{
             header, name, details, instruction, code, w.hint_label_, w.countdown_label_,
             w.code_field_, deny, w.approve_button_})
        content->add_subview(v);

    // Without a main screen the window keeps the position it was created with.
    if (auto screen = pk::main_screen()) {
        const auto& vf = screen->visible_frame;
        // Each window already open adds CASCADE: with n = 2 the shift is 16 + 2 × 28 = 72 points
        // from the right edge and from the top.
        const double shift = MARGIN + CASCADE * double(n);
        w.window_->set_frame_top_left_point(
            {vf.origin.x + vf.size.width - w.window_->frame().size.width - shift,
             pk::max_y(vf) - shift});
    }
    // Focus goes to the code field so typing fills it at once.
    w.window_->set_initial_first_responder(w.code_field_);
    w.window_->make_first_responder(w.code_field_);
    w.window_->order_front();
    // The first tick sets the hint and countdown; armed is false here whether or not the window is
    // visible, since no time has passed.
    w.tick(request.age_secs, control_live, now);
    return w;
}

Context ApprovalWindow::context(std::uint64_t age_secs, bool control_live, Instant now) {
    Context c;
    c.age_secs = age_secs;
    c.control_live = control_live;
    // Counts as visible only when the window is shown and not fully covered by other windows.
    const bool visible =
        window_->is_visible() && (window_->occlusion_state() & pk::OCCLUSION_VISIBLE) != 0;
    if (visible) {
        const auto f = window_->frame();
        // Rounding to whole points means only a change that alters a rounded value restarts
        // arming.
        const Frame frame{std::llround(f.origin.x), std::llround(f.origin.y),
                          std::llround(f.size.width), std::llround(f.size.height)};
        // An unchanged frame keeps its start time; a first sighting, a move or a resize restarts
        // it.
        if (stable_frame_ == frame) {
            if (!armed_since_) armed_since_ = now;
        } else {
            stable_frame_ = frame;
            // From a start at t, armed stays false at t + 2.9 s (floor 2 s) and turns true at t +
            // 3 s.
            armed_since_ = now;
        }
        // More than 2 whole seconds: 3 s or more.
        c.armed =
            std::chrono::floor<std::chrono::seconds>(now - *armed_since_) > std::chrono::seconds(2);
    } else {
        // Hiding or covering the window clears both, so it must stay visible another 3 s after it
        // reappears.
        stable_frame_.reset();
        armed_since_.reset();
    }
    // The code match is checked on every call, whether or not the window is visible.
    c.code_typed = code_matches(code_field_->string_value(), code_);
    return c;
}

void ApprovalWindow::tick(std::uint64_t age_secs, bool control_live, Instant now) {
    const Context c = context(age_secs, control_live, now);
    // All four must hold: age 59 with the other three met enables Approve; age 60 disables it.
    const bool enable = c.age_secs < DECISION_SECS && c.armed && c.code_typed && !c.control_live;
    // set_enabled is called only on a change, tracked in approve_enabled_.
    if (enable != approve_enabled_) {
        approve_button_->set_enabled(enable);
        approve_enabled_ = enable;
    }
    // A live control session outranks everything; a typed code shows MATCH once armed and CHECK
    // before; otherwise the user is asked to type it.
    std::string_view hint = c.control_live ? HINT_CONTROL
                            : c.code_typed ? (c.armed ? HINT_MATCH : HINT_CHECK)
                                           : HINT_TYPE;
    if (hint_label_->string_value() != hint) hint_label_->set_string_value(std::string(hint));
    // Remaining seconds, floored at 0: age 45 gives 15, age 70 gives 0.
    const std::uint64_t left = c.age_secs <= DECISION_SECS ? DECISION_SECS - c.age_secs : 0;
    auto text = countdown_text(left);
    if (countdown_label_->string_value() != text) countdown_label_->set_string_value(text);
    // Below 16 seconds the countdown turns amber: 15 left is urgent, 16 is not; the colour is set
    // only when urgency flips.
    const bool urgent = left < 16;
    if (urgent != countdown_urgent_) {
        countdown_urgent_ = urgent;
        countdown_label_->set_text_color(urgent ? perm_window::AMBER : palette::SECONDARY_TEXT);
    }
}

} // namespace quillmar_host::tray::approval
