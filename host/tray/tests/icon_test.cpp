/*
 * Tests the tray's status icon and the status item it is shown on. The embedded PNGs must equal
 * the files in host/tray/icons byte for byte and decode to 36×36 black shapes whose only content
 * is alpha. From them, status_icon builds three classes: Idle is the stored image as a template,
 * Paused is a template at 40 % of the stored alpha, and Live is red, keeps the alpha and is not a
 * template. icon::decode must refuse truncated, corrupted and non-8-bit-RGBA PNGs, each with its
 * own warning. apply must rebuild the menu and tooltip from a model::Snapshot on every call but
 * replace the image only when the icon class changes, and a refused image must leave the shown one
 * in place.
 */
#include <gtest/gtest.h>

#include <png.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/log.h"
#include "host/tray.h"
#include "host/tray/icon.h"
#include "platform/window_server.h"

using namespace quillmar_host::tray;
using icon::Class;
namespace pk = quillmar_platform::appkit;

namespace {

// Reads the whole file as bytes; a file that cannot be opened yields an empty vector, which the
// first test catches with its emptiness check.
std::vector<std::uint8_t> file(const char* name) {
    // Beside the sources: host/tray/icons.
    auto dir = std::filesystem::path(QUILLMAR_TEST_DATA).parent_path().parent_path() / "icons";
    std::ifstream in(dir / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Indexes rows of 36 pixels with 4 bytes each and alpha at offset 3, so (3,15) reads byte
// (15·36+3)·4+3 = 2175. The icon reports a size of 18 while its rgba buffer has 36-pixel rows.
std::uint8_t alpha_at(const pk::Image& image, int x, int y) {
    return image.rgba()[std::size_t(y * 36 + x) * 4 + 3];
}

// Builds a 4×4 PNG in memory with libpng's simplified API, every sample byte set to 200; linear
// formats take 16-bit samples, so the buffer is doubled.
std::vector<std::uint8_t> encode(std::uint32_t format, std::size_t components) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 4;
    image.height = 4;
    image.format = format;
    std::vector<std::uint8_t> pixels(
        4 * 4 * components * ((format & PNG_FORMAT_FLAG_LINEAR) ? 2 : 1), 200);
    png_alloc_size_t size = 0;
    // With a null output buffer, the call only stores in size the byte count it needs.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
    // Shrinks the buffer to the byte count the second call reports as written.
    out.resize(size);
    return out;
}

} // namespace

TEST(StatusIcon, EmbeddedImagesAreTheCheckedInFiles) {
    auto live = file("live.png");
    auto idle = file("idle.png");
    ASSERT_FALSE(live.empty());
    EXPECT_TRUE(
        std::equal(live.begin(), live.end(), icon::live_png().begin(), icon::live_png().end()));
    EXPECT_TRUE(
        std::equal(idle.begin(), idle.end(), icon::idle_png().begin(), icon::idle_png().end()));
}

TEST(StatusIcon, BothImagesAreBlackShapesOnTransparency) {
    for (auto png : {icon::live_png(), icon::idle_png()}) {
        auto d = icon::decode(png);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->width, 36u);
        EXPECT_EQ(d->height, 36u);
        std::size_t partial = 0, opaque = 0;
        // Every pixel must have zero red, green and blue, so the shape lives only in alpha,
        // counted here as partial or fully opaque.
        for (std::size_t i = 0; i < d->pixels.size(); i += 4) {
            EXPECT_EQ(d->pixels[i] | d->pixels[i + 1] | d->pixels[i + 2], 0);
            auto a = d->pixels[i + 3];
            partial += a > 0 && a < 255;
            opaque += a == 255;
        }
        // Anti-aliased edges: the tint's rounding is seen on real partial alphas below.
        EXPECT_GT(partial, 50u);
        EXPECT_GT(opaque, 100u);
    }
    // The dot is what tells them apart.
    auto live = icon::decode(icon::live_png()), idle = icon::decode(icon::idle_png());
    // Pixel (16,16) is opaque in live's dot and transparent in idle.
    EXPECT_EQ(live->pixels[(16 * 36 + 16) * 4 + 3], 255);
    EXPECT_EQ(idle->pixels[(16 * 36 + 16) * 4 + 3], 0);
}

TEST(StatusIcon, IdleIsTheTemplateImageAsStored) {
    auto made = icon::status_icon(Class::Idle);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->is_template);
    EXPECT_TRUE(made->image->is_template());
    EXPECT_EQ(made->image->size().width, 18);
    EXPECT_EQ(made->image->size().height, 18);
    EXPECT_EQ(made->image->rgba(), icon::decode(icon::idle_png())->pixels);
}

TEST(StatusIcon, PausedKeepsColourAtFortyPercentAlphaRounded) {
    auto idle = icon::status_icon(Class::Idle);
    auto paused = icon::status_icon(Class::Paused);
    ASSERT_TRUE(idle && paused);
    EXPECT_TRUE(paused->is_template);
    // Pixels of the stored image with their stored alpha and 40 % of it, rounded to nearest.
    struct Case {
        int x, y;
        std::uint8_t stored, paused;
    } cases[] = {
        {0, 0, 0, 0},      {23, 20, 4, 2}, // 1.6
        {29, 32, 8, 3},                    // 3.2
        {24, 21, 12, 5},                   // 4.8
        {5, 5, 24, 10},                    // 9.6
        {22, 32, 44, 18},                  // 17.6
        {3, 15, 255, 102},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(alpha_at(*idle->image, c.x, c.y), c.stored) << c.x << "," << c.y;
        EXPECT_EQ(alpha_at(*paused->image, c.x, c.y), c.paused) << c.x << "," << c.y;
    }
    const auto& a = idle->image->rgba();
    const auto& b = paused->image->rgba();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); i += 4) {
        // Checks the whole buffer, not only the sampled pixels; the red channel must pass through
        // unchanged.
        EXPECT_EQ(b[i + 3], std::lround(a[i + 3] * 0.4));
        EXPECT_EQ(b[i], a[i]);
    }
}

TEST(StatusIcon, LiveIsRedWithItsAlphaKeptAndNoTemplate) {
    auto live = icon::status_icon(Class::Live);
    ASSERT_TRUE(live);
    EXPECT_FALSE(live->is_template);
    EXPECT_FALSE(live->image->is_template());
    auto stored = icon::decode(icon::live_png());
    const auto& px = live->image->rgba();
    for (std::size_t i = 0; i < px.size(); i += 4) {
        // Every pixel, transparent ones included, takes the colour (255, 69, 58); only alpha comes
        // from the stored image.
        EXPECT_EQ(px[i], 255);
        EXPECT_EQ(px[i + 1], 69);
        EXPECT_EQ(px[i + 2], 58);
        EXPECT_EQ(px[i + 3], stored->pixels[i + 3]);
    }
}

TEST(StatusIcon, DamagedOrOtherPngsAreRefusedWithTheirWarning) {
    quillmar_base::log::CaptureSink logs;
    auto good = std::vector<std::uint8_t>(icon::idle_png().begin(), icon::idle_png().end());

    // Only the first 20 bytes remain, so the PNG is truncated; the refusal is logged as "tray icon
    // png".
    EXPECT_FALSE(icon::decode(std::span(good).first(20)));
    EXPECT_TRUE(logs.contains("tray icon png", "quillmar_host::tray"));

    auto damaged = good;
    // Past the header: the compressed pixels.
    for (std::size_t i = 60; i < damaged.size() - 20; ++i)
        damaged[i] ^= 0x5a;
    EXPECT_FALSE(icon::decode(damaged));
    EXPECT_TRUE(logs.contains("tray icon frame", "quillmar_host::tray"));

    // RGB without alpha, gray with alpha, and 16-bit linear RGBA must each be refused with the
    // same warning; logs are cleared per format so each one must log it.
    for (auto other : {encode(PNG_FORMAT_RGB, 3), encode(PNG_FORMAT_GA, 2),
                       encode(PNG_FORMAT_LINEAR_RGB_ALPHA, 4)}) {
        logs.clear();
        EXPECT_FALSE(icon::decode(other));
        EXPECT_TRUE(logs.contains("tray icon png is not 8-bit RGBA", "quillmar_host::tray"));
    }
}

TEST(Apply, BuildsTheMenuAndSwapsTheIconOnlyWhenItsClassChanges) {
    pk::StatusItem item;
    model::Snapshot s;
    s.devices = {{"dev-1", "Jane's iPhone"}};
    // With no previous snapshot, apply sets the image, menu and tooltip from scratch.
    apply(item, s, nullptr);
    EXPECT_EQ(item.tooltip(), "Quillmar: Ready");
    ASSERT_TRUE(item.image());
    EXPECT_TRUE(item.image()->is_template());
    auto menu = item.menu();
    ASSERT_TRUE(menu);
    // Expected layout: a disabled status title, a separator, the qr item, and a devices submenu at
    // index 4 whose device rows start at index 1.
    ASSERT_GE(menu->items().size(), 5u);
    EXPECT_EQ(menu->items()[0]->title(), "Ready");
    EXPECT_FALSE(menu->items()[0]->enabled());
    EXPECT_TRUE(menu->items()[1]->is_separator());
    EXPECT_EQ(menu->items()[2]->id(), "qr");
    auto devices = menu->items()[4]->submenu();
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->items()[1]->id(), "revoke:dev-1");
    EXPECT_EQ(devices->items()[1]->title(), "Revoke Jane's iPhone…");
    auto quit = menu->items().back();
    EXPECT_EQ(quit->id(), "quit");
    EXPECT_EQ(quit->key_equivalent(), "q");
    EXPECT_EQ(quit->key_modifiers(), pk::modifier::COMMAND);
    auto tailnet = std::find_if(menu->items().begin(), menu->items().end(),
                                [](auto& i) { return i->id() == "tailnet"; });
    ASSERT_NE(tailnet, menu->items().end());
    EXPECT_EQ((*tailnet)->state(), pk::ControlState::Off);

    // Same class: the menu is new, the icon the same object.
    auto idle_image = item.image();
    model::Snapshot pairing = s;
    pairing.pairable = true;
    apply(item, pairing, &s);
    EXPECT_NE(item.menu(), menu);
    EXPECT_EQ(item.image(), idle_image);
    EXPECT_EQ(item.tooltip(), "Quillmar: Pairing code is showing");

    // A tailnet session turns the icon red; its end brings back the template image.
    model::Snapshot live = pairing;
    live.sessions = {{"s-1", "Jane's iPhone", false}};
    // A session makes the class Live; the green byte at pixel (16,16) is the tint's 69.
    apply(item, live, &pairing);
    EXPECT_FALSE(item.image()->is_template());
    EXPECT_EQ(item.image()->rgba()[(16 * 36 + 16) * 4 + 1], 69);
    EXPECT_EQ(item.tooltip(), "Quillmar: Live: Jane's iPhone is connected");
    apply(item, pairing, &live);
    EXPECT_TRUE(item.image()->is_template());
    // Back to idle, the image is a template again with the same pixels as before; content, not
    // pointer, is compared.
    EXPECT_EQ(item.image()->rgba(), idle_image->rgba());

    model::Snapshot paused = pairing;
    paused.paused = true;
    apply(item, paused, &pairing);
    // Pixel (3,15), stored alpha 255, shows 102 as in the paused case table.
    EXPECT_EQ(item.image()->rgba()[(15 * 36 + 3) * 4 + 3], 102);
    EXPECT_EQ(item.tooltip(), "Quillmar: Paused: all access is blocked");
}

// An icon the status item refuses is logged as "menu bar icon" with the reason, and the icon
// shown before stays; the menu and the tooltip are still applied.
TEST(Apply, AnIconTheStatusItemRefusesIsLogged) {
    // Uses a status item from the shared application so that it can be removed from the status
    // bar.
    auto& app = pk::Application::shared();
    auto made = app.new_status_item();
    ASSERT_TRUE(made);
    auto item = *made;
    model::Snapshot s;
    quillmar_base::log::CaptureSink logs;
    apply(*item, s, nullptr);
    EXPECT_FALSE(logs.contains("menu bar icon"));
    auto idle = item->image();
    ASSERT_TRUE(idle);

    // The status item the menu bar dropped has no button to show an icon on.
    app.remove_status_item(item);
    model::Snapshot live = s;
    live.sessions = {{"s-1", "Jane's iPhone", false}};
    apply(*item, live, &s);
    auto warned = logs.find("menu bar icon", "quillmar_host::tray");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, quillmar_base::log::Level::Warn);
    EXPECT_EQ(*warned[0].field("error"), "the status item is no longer in the status bar");
    EXPECT_EQ(item->image(), idle);
    EXPECT_EQ(item->tooltip(), "Quillmar: Live: Jane's iPhone is connected");
}

// What the status item refuses: no image, an image without area, any image once it is gone from
// the status bar.
TEST(StatusItemImage, RefusalsKeepTheImageShown) {
    auto& app = pk::Application::shared();
    auto made = app.new_status_item();
    ASSERT_TRUE(made);
    auto item = *made;
    auto good = pk::Image::from_rgba(2, 2, std::vector<std::uint8_t>(16, 255), 2);
    ASSERT_TRUE(item->set_image(good));
    struct Case {
        const char* what;
        std::shared_ptr<pk::Image> image;
        bool remove_first;
    };
    const Case cases[] = {
        {"no image", nullptr, false},
        {"no area", pk::Image::drawn({0, 18}, false, [](pk::Canvas&) {}), false},
        {"removed", good, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The removal case comes last because a removed item refuses every later image, which
        // would mask the other refusals.
        if (c.remove_first) app.remove_status_item(item);
        auto set = item->set_image(c.image);
        ASSERT_FALSE(set);
        EXPECT_FALSE(set.error().empty());
        EXPECT_EQ(item->image(), good);
    }
    // Gone from the menu bar, it is not published again by what is set on it.
    item->set_tooltip("after");
    // After removal, setting a tooltip must not republish the item, so its number is absent from
    // the window server's status items.
    for (const auto& shown : pk::window_server().status_items())
        EXPECT_NE(shown.number, item->number());
}
