#include <gtest/gtest.h>

#include "input/error.h"

using quillmar_input::InputError;

TEST(InputError, DisplayTexts) {
    struct Case {
        InputError error;
        const char* text;
    } cases[] = {
        {InputError::unknown_display(7), "unknown display 7"},
        {InputError::text_too_long(4097), "text too long: 4097 chars (max 4096)"},
        {InputError::event_post(), "event post failed: CGEvent creation returned null"},
        {InputError::unsupported(), "unsupported on this platform"},
        {InputError::system("spawn momentum thread: Resource temporarily unavailable"),
         "system call failed: spawn momentum thread: Resource temporarily unavailable"},
        {InputError::app_not_installed("com.example.app"), "app not installed: com.example.app"},
        {InputError::poisoned(), "internal state poisoned"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
    EXPECT_EQ(InputError::unknown_display(3), InputError::unknown_display(3));
    EXPECT_NE(InputError::unknown_display(3), InputError::unknown_display(4));
    EXPECT_NE(InputError::system("a"), InputError::app_not_installed("a"));
}
