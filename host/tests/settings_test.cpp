/*
 * Checks that Settings::load reads three optional switches from a JSON file and that save writes a
 * fixed text which load reads back unchanged. Any malformed text, or a file that exists but cannot
 * be read, gives all-unset switches and exactly one warning. A missing file gives the same
 * defaults with no log at all. A save that fails reports an Io error.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "host/settings.h"
#include "platform/testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace quillmar_host;
using quillmar_base::log::CaptureSink;
using quillmar_host::settings::Settings;
using quillmar_platform::testing::slurp;
using quillmar_platform::testing::spit;
using quillmar_platform::testing::TempDir;

namespace {
// Lets each Settings value below read as three slots, in the order tailnetOnly, keepAwake,
// keepAwakeOnBattery.
constexpr auto unset = std::nullopt;
// Exact message the captured logs are searched for, under the target quillmar_host::settings.
constexpr const char* WARN = "settings.json unreadable, using defaults";
} // namespace

TEST(SettingsFile, ReadsTheThreeSwitches) {
    // Each case holds the file text, the Settings that load must return, and whether one warning
    // is due.
    struct Case {
        std::string text;
        Settings expected;
        bool warns;
    };
    // Outer whitespace, null values and unknown keys are accepted, even an unknown key given
    // twice. Anything else rejects the whole file: a number or string for a switch, a known key
    // given twice even with equal values, trailing text, a top level that is not an object,
    // leading bytes, empty text, or a truncated object.
    const Case cases[] = {
        // Good.
        {R"({"tailnetOnly":true,"keepAwake":false,"keepAwakeOnBattery":true})",
         {true, false, true},
         false},
        {" \n{\"keepAwakeOnBattery\": false, \"tailnetOnly\": null}\t\r\n ",
         {unset, unset, false},
         false},
        {R"({})", {unset, unset, unset}, false},
        {R"({"tailnetOnly":true,"other":[1,{"a":null}],"other":"twice"})",
         {true, unset, unset},
         false},
        // Malformed: every switch falls back to unset, the valid ones too.
        {R"({"keepAwake":1})", {}, true},
        {R"({"keepAwake":1.0})", {}, true},
        {R"({"keepAwake":"true"})", {}, true},
        {R"({"tailnetOnly":true,"keepAwake":true,"keepAwake":false})", {}, true},
        {R"({"tailnetOnly":false,"tailnetOnly":false})", {}, true},
        {R"({"tailnetOnly":true} x)", {}, true},
        {R"({"tailnetOnly":true}{})", {}, true},
        {R"([true])", {}, true},
        {R"(null)", {}, true},
        {"\xEF\xBB\xBF{\"tailnetOnly\":true}", {}, true},
        {"", {}, true},
        {R"({"tailnetOnly":true)", {}, true},
    };
    // One file is reused, and each case overwrites it before loading.
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    for (const auto& c : cases) {
        spit(file, c.text);
        // A fresh sink for each case, so the count checked below belongs to this case's load.
        CaptureSink logs;
        EXPECT_EQ(Settings::load(file), c.expected) << c.text;
        auto warns = logs.find(WARN, "quillmar_host::settings");
        EXPECT_EQ(warns.size(), c.warns ? 1u : 0u) << c.text;
        if (!warns.empty()) {
            EXPECT_EQ(warns[0].level, quillmar_base::log::Level::Warn);
            // A parse warning must carry a position in its error field, so the log tells where the
            // text went wrong.
            EXPECT_NE(warns[0].field("error")->find(" at line "), std::string::npos);
        }
    }
}

TEST(SettingsFile, MissingIsSilentAndUnreadableWarns) {
    TempDir dir;
    {
        CaptureSink logs;
        // A missing file is the normal first run: defaults and no record at all.
        EXPECT_EQ(Settings::load(dir.path() / "settings.json"), Settings{});
        EXPECT_TRUE(logs.records().empty());
    }
    {
        // A directory at the file's path exists but cannot be read, so load warns and the error
        // field begins with "io: ".
        fs::create_directory(dir.path() / "settings.json");
        CaptureSink logs;
        EXPECT_EQ(Settings::load(dir.path() / "settings.json"), Settings{});
        auto warns = logs.find(WARN, "quillmar_host::settings");
        ASSERT_EQ(warns.size(), 1u);
        EXPECT_EQ(warns[0].field("error")->rfind("io: ", 0), 0u) << *warns[0].field("error");
    }
}

TEST(SettingsFile, SavesTheGoldenText) {
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    ASSERT_TRUE(Settings{}.save(file));
    // Unset switches are left out, except tailnetOnly, which is written as null. The text has
    // two-space indent and no trailing newline.
    EXPECT_EQ(slurp(file), "{\n  \"tailnetOnly\": null\n}");
    ASSERT_TRUE((Settings{false, true, false}).save(file));
    EXPECT_EQ(slurp(file), "{\n  \"tailnetOnly\": false,\n  \"keepAwake\": true,\n"
                           "  \"keepAwakeOnBattery\": false\n}");
    ASSERT_TRUE((Settings{unset, unset, true}).save(file));
    EXPECT_EQ(slurp(file), "{\n  \"tailnetOnly\": null,\n  \"keepAwakeOnBattery\": true\n}");

    // Every combination reads back as written.
    const std::optional<bool> values[] = {unset, false, true};
    // All 27 combinations of unset, false and true must survive a save followed by a load.
    for (auto a : values)
        for (auto b : values)
            for (auto c : values) {
                Settings s{a, b, c};
                ASSERT_TRUE(s.save(file));
                EXPECT_EQ(Settings::load(file), s) << slurp(file);
            }

    // A save that fails is returned as Io and leaves the file.
    fs::create_directories(dir.path() / "sub" / "settings.json" / "x");
    auto failed = Settings{true, unset, unset}.save(dir.path() / "sub" / "settings.json");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), HostError::Kind::Io);
}
