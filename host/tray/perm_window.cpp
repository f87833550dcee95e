/*
 * Builds and refreshes the "Before You Pair" window. open places a title, an intro, two state
 * lines, a note and three tagged buttons on the content view, brings the window to the front and
 * then calls tick once. tick redraws both state lines through draw, but only when the grants
 * passed in differ from the pair last drawn, kept in shown_screen_ and shown_ax_. wrapping_label
 * gives the centred, wrapping small labels, and wrapping places one at a distance below the
 * window's top edge; qr_window uses wrapping_label too.
 */
#include "host/tray/perm_window.h"

#include <fmt/format.h>

namespace quillmar_host::tray::perm_window {

namespace {

// Text and colour both follow the grant, e.g. "Accessibility: Allowed" in the accent colour, or
// "Accessibility: Not allowed yet" in amber.
void draw(pk::TextField& label, std::string_view name, bool granted) {
    label.set_string_value(granted ? fmt::format("{}: Allowed", name)
                                   : fmt::format("{}: Not allowed yet", name));
    label.set_text_color(granted ? appkit::palette::ACCENT : AMBER);
}

} // namespace

std::shared_ptr<pk::TextField> wrapping_label(std::string_view text, pk::Rect frame) {
    auto l = pk::TextField::wrapping_label(std::string(text));
    l->set_font(pk::Font::system(12, pk::weight::REGULAR));
    l->set_text_color(appkit::palette::SECONDARY_TEXT);
    l->set_alignment(pk::TextAlignment::Center);
    l->set_frame(frame);
    return l;
}

std::shared_ptr<pk::TextField> wrapping(std::string_view text, double distance, double height) {
    // Frames count y upward from the bottom edge, as the title at y 230 near the top shows, so the
    // origin is HEIGHT − distance − height: the intro at distance 76 and height 34 gets y = 300 −
    // 76 − 34 = 190. The width of 372 leaves 24-point margins in the 420-point window.
    return wrapping_label(text, {{24, HEIGHT - distance - height}, {372, height}});
}

PermWindow PermWindow::open(bool screen_recording, bool accessibility) {
    using appkit::LabelStyle;
    namespace palette = appkit::palette;
    PermWindow w;
    w.window_ = appkit::window(TITLE, WIDTH, HEIGHT);
    auto title = appkit::label(TITLE, LabelStyle{20, pk::weight::SEMIBOLD}, palette::PRIMARY_TEXT,
                               {{24, 230}, {372, 26}});
    auto intro =
        wrapping("Quillmar needs two Mac permissions to show and control this screen.", 76, 34);
    // Both state lines start empty; the tick at the end of open fills them.
    const LabelStyle state{13, pk::weight::MEDIUM};
    w.screen_label_ = appkit::label("", state, palette::PRIMARY_TEXT, {{24, 154}, {220, 18}});
    w.ax_label_ = appkit::label("", state, palette::PRIMARY_TEXT, {{24, 110}, {220, 18}});
    auto note = wrapping(
        "After allowing Screen Recording, macOS may ask you to quit and reopen Quillmar Host.", 210,
        32);
    auto screen_button =
        appkit::button("Open Settings…", TAG_SCREEN_SETTINGS, {{256, 147}, {140, 32}});
    screen_button->set_accessibility_label("Open Screen Recording settings");
    auto ax_button = appkit::button("Open Settings…", TAG_AX_SETTINGS, {{256, 103}, {140, 32}});
    ax_button->set_accessibility_label("Open Accessibility settings");
    auto skip = appkit::button("Skip for Now", TAG_SKIP, {{256, 16}, {140, 32}});

    auto content = w.window_->content_view();
    for (std::shared_ptr<pk::View> v : std::initializer_list<std::shared_ptr<pk::View>>{
             title, intro, w.screen_label_, w.ax_label_, note, screen_button, ax_button, skip})
        content->add_subview(v);

    // Activates the host even when another application is frontmost, so the window comes up in
    // front rather than behind it.
    pk::Application::shared().activate_ignoring_other_apps(true);
    w.window_->make_key_and_order_front();
    // The opposite of the grants, so that the first tick draws both lines.
    w.shown_screen_ = !screen_recording;
    w.shown_ax_ = !accessibility;
    w.tick(screen_recording, accessibility);
    return w;
}

void PermWindow::tick(bool screen_recording, bool accessibility) {
    // Returns early when neither grant changed, so repeated ticks touch the labels only on a
    // change.
    if (screen_recording == shown_screen_ && accessibility == shown_ax_) return;
    // Both lines are redrawn even when only one grant changed.
    draw(*screen_label_, "Screen Recording", screen_recording);
    draw(*ax_label_, "Accessibility", accessibility);
    shown_screen_ = screen_recording;
    shown_ax_ = accessibility;
}

} // namespace quillmar_host::tray::perm_window
