// The window "Pair a Device": the pairing URI of the open pairing window as a QR code, with the
// host's name, a countdown to the code's expiry and a reachability hint, and the buttons
// "New Code" and "Done". It only displays; the pairing window itself lives in the host state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/error.h"
#include "platform/appkit.h"

namespace quillmar_host::tray::qr_window {

namespace pk = quillmar_platform::appkit;

inline constexpr std::string_view TITLE = "Pair a Device";
inline constexpr double WIDTH = 360;
inline constexpr double HEIGHT = 576;

// Button tags, as the event loop reads them.
inline constexpr std::int64_t TAG_NEW_CODE = -1;
inline constexpr std::int64_t TAG_DONE = -2;

inline constexpr std::string_view IMAGE_LABEL =
    "Pairing QR code. Scan it with Quillmar on your phone.";

// "This code expired. Make a new one to pair." at 0, else the time left as minutes:seconds.
std::string status_text(std::uint64_t secs_left);

// The size of a QR image of `width` modules a side: the module's side m (at least 1 point) and
// the image's side s = m × (width + 8), a quiet zone of 4 modules on each side.
struct Geometry {
    double module = 1;
    double side = 0;
};
Geometry geometry(std::size_t width);

// The code as an image of s × s points, drawn on demand with the origin at the top left: a white
// square with rounded corners, then a black square per dark module.
std::shared_ptr<pk::Image> qr_image(std::size_t width, const std::vector<bool>& dark);

class QrWindow {
public:
    // Encodes the URI of the pairing window of that generation and builds the window, key and
    // in front of the active application; the encoder's failure is logged and gives no window.
    static std::optional<QrWindow> open(std::string_view uri, std::int64_t expires_unix,
                                        std::uint64_t generation, std::string_view host_name,
                                        bool tailnet, std::int64_t now_unix);
    // Shows a new code in place; on an encoder failure (logged) the old one stays and the
    // result is false.
    bool replace(std::string_view uri, std::int64_t expires_unix, std::uint64_t generation,
                 std::int64_t now_unix);
    // Redraws the status, its colour, the image's dimming and the Return key of "New Code" when
    // the second shown changes.
    void tick(std::int64_t now_unix);

    std::int64_t expires_unix() const { return expires_unix_; }
    // The generation of the pairing window whose code is shown (PairingWindow::generation).
    std::uint64_t generation() const { return generation_; }
    const std::shared_ptr<pk::Window>& window() const { return window_; }
    const std::shared_ptr<pk::ImageView>& image_view() const { return image_view_; }
    const std::shared_ptr<pk::TextField>& status_label() const { return status_label_; }
    const std::shared_ptr<pk::Button>& new_code_button() const { return new_code_button_; }

private:
    std::optional<std::uint64_t> shown_secs_;
    std::shared_ptr<pk::Window> window_;
    std::shared_ptr<pk::ImageView> image_view_;
    std::shared_ptr<pk::TextField> status_label_;
    std::shared_ptr<pk::Button> new_code_button_;
    std::int64_t expires_unix_ = 0;
    std::uint64_t generation_ = 0;
};

} // namespace quillmar_host::tray::qr_window
