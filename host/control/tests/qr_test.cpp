// QR codes: the terminal drawing of a known pairing URI is checked against a fixture, and the
// fixture against an independent decoder (zbarimg) reading a picture drawn from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <png.h>
#include <unistd.h>

#include "base/utf8.h"
#include "host/qr.h"
#include "host/tests/zbar.h"
#include "platform/testing/temp_dir.h"

using namespace quillmar_host;
using test_support::zbar_decode;
namespace fs = std::filesystem;

namespace {

// A pairing URI as the host writes it (the secret, fingerprint and certificate hash are fixed
// test values).
constexpr std::string_view KNOWN_URI =
    "quillmar://pair?v=1&n=Jane%27s+Mac&id=K7Q2M9X4P1R8T6W3&ts=100.101.102.103&lan=192.168.1.20"
    "&p=47610&s=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8&fp=qL6XZ7sGZL-Hc9nE0G8dlV0qW1mXyD1v"
    "cSY0xCT2FVE&cert=Xk3VfyTdrZWkiiFdP2n07oqC7Mqd9-lcuEwVsS8o3ds&exp=1750000300";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The light/dark grid that a drawing shows, read back character by character: each line holds
// two rows, light drawn and dark blank.
std::vector<std::vector<bool>> grid_of(std::string_view drawing) {
    std::vector<std::vector<bool>> dark_rows;
    std::size_t start = 0;
    while (start < drawing.size()) {
        const auto end = drawing.find('\n', start);
        const auto line = drawing.substr(start, end - start);
        std::vector<bool> upper, lower;
        quillmar_base::utf8::for_each(line, [&](char32_t c) {
            upper.push_back(!(c == U'\u2588' || c == U'\u2580'));
            lower.push_back(!(c == U'\u2588' || c == U'\u2584'));
            return true;
        });
        dark_rows.push_back(std::move(upper));
        dark_rows.push_back(std::move(lower));
        start = end + 1;
    }
    return dark_rows;
}

// Writes the grid as a grey-scale PNG, 6 pixels per module, dark modules black, with a wide
// white border as a scanner wants.
void write_png(const fs::path& path, const std::vector<std::vector<bool>>& dark) {
    constexpr int SCALE = 6, BORDER = 24;
    const int cols = int(dark.front().size()), rows = int(dark.size());
    const int w = cols * SCALE + 2 * BORDER, h = rows * SCALE + 2 * BORDER;
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(static_cast<std::size_t>(w));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int mx = (x - BORDER) / SCALE, my = (y - BORDER) / SCALE;
            const bool inside = x >= BORDER && y >= BORDER && mx < cols && my < rows;
            row[std::size_t(x)] = inside && dark[std::size_t(my)][std::size_t(mx)] ? 0 : 255;
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

} // namespace

TEST(Qr, KnownPairingUriMatchesTheDecodedFixture) {
    const std::string fixture = slurp(fs::path(QUILLMAR_TEST_DATA) / "pair_uri_qr.txt");
    ASSERT_FALSE(fixture.empty());

    // The fixture itself, drawn as a picture, decodes to the URI with a decoder of its own.
    quillmar_platform::testing::TempDir dir;
    const auto png = dir.path() / "fixture.png";
    write_png(png, grid_of(fixture));
    auto decoded = zbar_decode(png);
    if (!decoded) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    EXPECT_EQ(*decoded, KNOWN_URI);

    // And the host draws exactly the fixture.
    auto drawn = qr::render_unicode(KNOWN_URI);
    ASSERT_TRUE(drawn) << drawn.error().to_string();
    EXPECT_EQ(*drawn, fixture);
}

TEST(Qr, ModulesDecodeToTheirText) {
    // Texts of every encoding mode the encoder may pick, and a mix of them.
    const std::string texts[] = {
        "0123456789012345", "HELLO QUILLMAR $%*+-./:", "quillmar://pair?v=1",
        "caf\u00e9 \u2603 r\u00e9sum\u00e9", "ABC123abc\u00e9 000000000000"};
    quillmar_platform::testing::TempDir dir;
    for (const auto& text : texts) {
        auto m = qr::modules(text);
        ASSERT_TRUE(m) << text;
        std::vector<std::vector<bool>> grid(m->width, std::vector<bool>(m->width));
        for (std::size_t y = 0; y < m->width; ++y)
            for (std::size_t x = 0; x < m->width; ++x)
                grid[y][x] = m->at(x, y);
        const auto png = dir.path() / "m.png";
        write_png(png, grid);
        auto decoded = zbar_decode(png);
        if (!decoded) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
        EXPECT_EQ(*decoded, text);
    }
}

TEST(Qr, DrawingLayout) {
    // A text that needs version 3 (29 modules): 17 lines of 33 characters.
    const std::string text = "quillmar://pair?n=Mac&p=47610&exp=17500";
    auto m = qr::modules(text);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->width, 29u);
    auto drawn = qr::render_unicode(text);
    ASSERT_TRUE(drawn);
    std::vector<std::string> lines;
    std::stringstream ss(*drawn);
    for (std::string line; std::getline(ss, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(drawn->back(), '\n');
    for (const auto& line : lines)
        EXPECT_EQ(quillmar_base::utf8::count_chars(line), 33u);
    // The top two quiet rows are light: full blocks. The bottom line holds the last quiet row
    // and the light row that completes it: full blocks too.
    std::string full;
    for (int i = 0; i < 33; ++i)
        full += "\u2588";
    EXPECT_EQ(lines.front(), full);
    EXPECT_EQ(lines.back(), full);
    // The second line holds the code's first two rows: the finder pattern's dark corner is
    // blank beside the two quiet columns.
    EXPECT_TRUE(lines[1].starts_with("\u2588\u2588 "));

    // Code widths are odd, so the last line always holds one completing light row.
    auto small = qr::modules("x");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 21u);
    auto small_drawn = qr::render_unicode("x");
    EXPECT_EQ(std::count(small_drawn->begin(), small_drawn->end(), '\n'), 13);
}

TEST(Qr, TooLongForAnyVersion) {
    const std::string text(3000, '\x7f');
    auto m = qr::modules(text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), HostError::Kind::Message);
    EXPECT_EQ(m.error().to_string(), "qr: data too long");
    EXPECT_FALSE(qr::render_unicode(text));
}
