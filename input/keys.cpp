#include "input/keys.h"

#include <array>
#include <iterator>

#include "input/types.h"

namespace quillmar_input::controller {

namespace {

constexpr std::uint32_t KEYBOARD_PAGE = 7;

struct KeyEntry {
    std::uint16_t usage;
    std::uint16_t code;
};

// HID keyboard usages and their macOS virtual key codes. Every other usage of page 7 has none.
constexpr KeyEntry KEY_TABLE[] = {
    // a to z
    {4, 0},
    {5, 11},
    {6, 8},
    {7, 2},
    {8, 14},
    {9, 3},
    {10, 5},
    {11, 4},
    {12, 34},
    {13, 38},
    {14, 40},
    {15, 37},
    {16, 46},
    {17, 45},
    {18, 31},
    {19, 35},
    {20, 12},
    {21, 15},
    {22, 1},
    {23, 17},
    {24, 32},
    {25, 9},
    {26, 13},
    {27, 7},
    {28, 16},
    {29, 6},
    // 1 to 9, 0
    {30, 18},
    {31, 19},
    {32, 20},
    {33, 21},
    {34, 23},
    {35, 22},
    {36, 26},
    {37, 28},
    {38, 25},
    {39, 29},
    // Return, Escape, Backspace, Tab, Space, minus, equals, brackets, backslash, non-US hash,
    // semicolon, apostrophe, grave accent, comma, period, slash, Caps Lock
    {40, 36},
    {41, 53},
    {42, 51},
    {43, 48},
    {44, 49},
    {45, 27},
    {46, 24},
    {47, 33},
    {48, 30},
    {49, 42},
    {50, 42},
    {51, 41},
    {52, 39},
    {53, 50},
    {54, 43},
    {55, 47},
    {56, 44},
    {57, 57},
    // F1 to F12
    {58, 122},
    {59, 120},
    {60, 99},
    {61, 118},
    {62, 96},
    {63, 97},
    {64, 98},
    {65, 100},
    {66, 101},
    {67, 109},
    {68, 103},
    {69, 111},
    // Print Screen, Scroll Lock, Pause, Insert, Home, Page Up, Delete Forward, End, Page Down,
    // Right, Left, Down, Up
    {70, 105},
    {71, 107},
    {72, 113},
    {73, 114},
    {74, 115},
    {75, 116},
    {76, 117},
    {77, 119},
    {78, 121},
    {79, 124},
    {80, 123},
    {81, 125},
    {82, 126},
    // Num Lock, keypad slash, asterisk, minus, plus, Enter
    {83, 71},
    {84, 75},
    {85, 67},
    {86, 78},
    {87, 69},
    {88, 76},
    // keypad 1 to 9, 0, period
    {89, 83},
    {90, 84},
    {91, 85},
    {92, 86},
    {93, 87},
    {94, 88},
    {95, 89},
    {96, 91},
    {97, 92},
    {98, 82},
    {99, 65},
    // non-US backslash, Application, keypad equals
    {100, 10},
    {101, 110},
    {103, 81},
    // F13 to F20
    {104, 105},
    {105, 107},
    {106, 113},
    {107, 106},
    {108, 64},
    {109, 79},
    {110, 80},
    {111, 90},
    // Help, Mute, Volume Up, Volume Down
    {117, 114},
    {127, 74},
    {128, 72},
    {129, 73},
    // keypad comma, International 1, International 3, LANG1, LANG2
    {133, 95},
    {135, 94},
    {137, 93},
    {144, 104},
    {145, 102},
    // Left Control, Left Shift, Left Alt, Left GUI, Right Control, Right Shift, Right Alt,
    // Right GUI
    {224, 59},
    {225, 56},
    {226, 58},
    {227, 55},
    {228, 62},
    {229, 60},
    {230, 61},
    {231, 54},
};
static_assert(std::size(KEY_TABLE) == 124);

constexpr std::uint16_t NO_KEY = 0xFFFF;

// KEY_TABLE indexed by usage id.
constexpr std::array<std::uint16_t, 256> KEY_BY_USAGE = [] {
    std::array<std::uint16_t, 256> t{};
    t.fill(NO_KEY);
    for (auto e : KEY_TABLE)
        if (t[e.usage] == NO_KEY) t[e.usage] = e.code; // the first entry wins
    return t;
}();

} // namespace

std::optional<std::uint16_t> keycode_for_usage(std::uint32_t usage) {
    std::uint32_t page = usage >> 16, id = usage & 0xFFFF;
    if (page != KEYBOARD_PAGE || id >= KEY_BY_USAGE.size() || KEY_BY_USAGE[id] == NO_KEY)
        return std::nullopt;
    return KEY_BY_USAGE[id];
}

std::uint64_t mods_flags(std::uint8_t mods) {
    constexpr std::uint64_t BY_BIT[] = {types::flags::SHIFT,     types::flags::CONTROL,
                                        types::flags::OPTION,    types::flags::COMMAND,
                                        types::flags::CAPS_LOCK, types::flags::FN};
    std::uint64_t f = 0;
    for (unsigned bit = 0; bit < std::size(BY_BIT); ++bit)
        if (mods & (1u << bit)) f |= BY_BIT[bit];
    return f;
}

std::uint64_t modifier_flag(std::uint16_t keycode) {
    switch (keycode) {
    case keycode::RIGHT_COMMAND:
    case keycode::COMMAND:
        return types::flags::COMMAND;
    case keycode::SHIFT:
    case keycode::RIGHT_SHIFT:
        return types::flags::SHIFT;
    case keycode::CAPS_LOCK:
        return types::flags::CAPS_LOCK;
    case keycode::OPTION:
    case keycode::RIGHT_OPTION:
        return types::flags::OPTION;
    case keycode::CONTROL:
    case keycode::RIGHT_CONTROL:
        return types::flags::CONTROL;
    case keycode::FN:
        return types::flags::FN;
    default:
        return 0;
    }
}

} // namespace quillmar_input::controller
