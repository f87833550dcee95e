/*
 * Draws and updates the "Pair a Device" window. open encodes the URI into QR modules, sizes the
 * image with geometry, lays out the labels, image view and two buttons from the image's side, then
 * calls tick. replace puts a new code, expiry and generation into the same window. tick, given the
 * current Unix time, redraws the countdown, its colour, the image's dimming and the Return key of
 * "New Code" only when the whole seconds left change, remembered in shown_secs_. An encoder
 * failure is logged in encode and gives no window, or leaves the old code in place.
 */
#include "host/tray/qr_window.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log.h"
#include "host/qr.h"
#include "host/tray/appkit.h"
#include "host/tray/perm_window.h"

namespace quillmar_host::tray::qr_window {

namespace {

constexpr const char* TARGET = "quillmar_host::tray::qr_window";

// Whole seconds until the expiry, never below 0; a clock before the epoch counts as the epoch.
std::uint64_t seconds_left(std::int64_t expires_unix, std::int64_t now_unix) {
    // E.g. expiry 1000 and now −5: now becomes 0 and 1000 seconds remain; any now at or after 1000
    // gives 0. The subtraction happens only when the expiry is later, so the unsigned cast never
    // sees a negative value.
    std::int64_t now = std::max<std::int64_t>(now_unix, 0);
    return expires_unix > now ? static_cast<std::uint64_t>(expires_unix - now) : 0;
}

std::optional<qr::Modules> encode(std::string_view uri) {
    auto m = qr::modules(uri);
    if (!m) {
        QLOG_WARN(TARGET, "qr", {"error", m.error().to_string()});
        return std::nullopt;
    }
    return std::move(*m);
}

} // namespace

std::string status_text(std::uint64_t secs_left) {
    if (secs_left == 0) return "This code expired. Make a new one to pair.";
    return fmt::format("Works once, for one device  \u00B7  expires in {}:{:02}", secs_left / 60,
                       secs_left % 60);
}

Geometry geometry(std::size_t width) {
    // The code and its 8 modules of quiet zone must fit 272 points, with whole-point modules:
    // width 25 gives 272 / 33 ≈ 8.24, so m = 8 and side 264. At width 265 or more the ratio falls
    // below 1, m stays 1 and the side exceeds 272.
    double m = std::max(std::floor(272.0 / double(width + 8)), 1.0);
    return {m, m * double(width + 8)};
}

std::shared_ptr<pk::Image> qr_image(std::size_t width, const std::vector<bool>& dark) {
    const Geometry g = geometry(width);
    // The lambda holds its own copy of the modules, so each later redraw does not depend on the
    // caller's vector.
    return pk::Image::drawn({g.side, g.side}, true, [width, dark, g](pk::Canvas& canvas) {
        const double m = g.module;
        canvas.fill_rounded({{0, 0}, {g.side, g.side}}, 14, pk::Color{1, 1, 1, 1});
        // Module i sits at column i % width and row i / width, shifted 4 modules for the quiet
        // zone: with width 25, i = 27 is column 2, row 1, at (6m, 5m). Width 0 draws only the
        // white square and never divides by zero.
        for (std::size_t i = 0; i < dark.size() && width > 0; ++i)
            if (dark[i])
                canvas.fill(
                    {{4 * m + m * double(i % width), 4 * m + m * double(i / width)}, {m, m}},
                    pk::Color{0, 0, 0, 1});
    });
}

std::optional<QrWindow> QrWindow::open(std::string_view uri, std::int64_t expires_unix,
                                       std::uint64_t generation, std::string_view host_name,
                                       bool tailnet, std::int64_t now_unix) {
    auto modules = encode(uri);
    if (!modules) return std::nullopt;
    using appkit::LabelStyle;
    namespace palette = appkit::palette;
    // The side s places everything below the image: the image's top stays at y 464, and the name,
    // status and hint sit at 422 − s, 400 − s and 360 − s, so they move down as the code grows.
    const double s = geometry(modules->width).side;

    QrWindow w;
    w.expires_unix_ = expires_unix;
    w.generation_ = generation;
    w.window_ = appkit::window(TITLE, WIDTH, HEIGHT);
    auto title = appkit::label(TITLE, LabelStyle{20, pk::weight::SEMIBOLD}, palette::PRIMARY_TEXT,
                               {{24, 506}, {312, 26}});
    auto subtitle = appkit::label("Open Quillmar on your phone and scan this code.",
                                  LabelStyle{13, pk::weight::REGULAR}, palette::SECONDARY_TEXT,
                                  {{24, 482}, {312, 18}});
    w.image_view_ = pk::ImageView::make();
    // Centred across the window: s 264 gives x = (360 − 264) / 2 = 48.
    w.image_view_->set_frame({{(WIDTH - s) / 2, 464 - s}, {s, s}});
    w.image_view_->set_image_scaling(pk::ImageScaling::None);
    w.image_view_->set_image(qr_image(modules->width, modules->dark));
    w.image_view_->set_accessibility_label(std::string(IMAGE_LABEL));
    auto name = appkit::label(host_name, LabelStyle{15, pk::weight::MEDIUM}, palette::PRIMARY_TEXT,
                              {{24, 422 - s}, {312, 20}});
    w.status_label_ =
        appkit::label("", LabelStyle{12, pk::weight::MEDIUM, pk::TextAlignment::Center, true},
                      palette::SECONDARY_TEXT, {{24, 400 - s}, {312, 16}});
    auto hint = perm_window::wrapping_label(
        tailnet ? "Works on this Wi-Fi and, with Tailscale on the phone too, from anywhere."
                : "Works on this Wi-Fi now. For outside the house, install Tailscale on both "
                  "devices.",
        {{24, 360 - s}, {312, 32}});
    w.new_code_button_ = appkit::button("New Code", TAG_NEW_CODE, {{76, 24}, {124, 32}});
    auto done = appkit::button("Done", TAG_DONE, {{212, 24}, {124, 32}});
    // Escape presses Done.
    done->set_key_equivalent(std::string(pk::key::ESCAPE));

    auto content = w.window_->content_view();
    for (std::shared_ptr<pk::View> v : std::initializer_list<std::shared_ptr<pk::View>>{
             title, subtitle, name, w.status_label_, hint, w.image_view_, w.new_code_button_, done})
        content->add_subview(v);

    pk::Application::shared().activate_ignoring_other_apps(true);
    w.window_->make_key_and_order_front();
    w.tick(now_unix);
    return w;
}

bool QrWindow::replace(std::string_view uri, std::int64_t expires_unix, std::uint64_t generation,
                       std::int64_t now_unix) {
    auto modules = encode(uri);
    if (!modules) return false;
    image_view_->set_image(qr_image(modules->width, modules->dark));
    expires_unix_ = expires_unix;
    generation_ = generation;
    // Clearing it makes the tick below redraw even when the new code has the same seconds left as
    // the old.
    shown_secs_.reset();
    tick(now_unix);
    return true;
}

void QrWindow::tick(std::int64_t now_unix) {
    const std::uint64_t left = seconds_left(expires_unix_, now_unix);
    // An empty shown_secs_ never equals a count, so the first tick after open or replace always
    // draws.
    if (shown_secs_ == left) return;
    shown_secs_ = left;
    status_label_->set_string_value(status_text(left));
    const bool expired = left == 0;
    // Over 60 seconds left is secondary text, 1 to 60 is amber, 0 is primary text: 61 stays
    // secondary, 60 turns amber.
    status_label_->set_text_color(expired     ? appkit::palette::PRIMARY_TEXT
                                  : left > 60 ? appkit::palette::SECONDARY_TEXT
                                              : perm_window::AMBER);
    // An expired code stays visible but at alpha 0.12.
    image_view_->set_alpha_value(expired ? 0.12 : 1);
    // Only once the code has expired does Return press "New Code"; before that the key equivalent
    // is emptied.
    new_code_button_->set_key_equivalent(expired ? std::string(pk::key::RETURN) : std::string());
}

} // namespace quillmar_host::tray::qr_window
