/*
 * Checks that file URLs survive encoding and decoding, that LinuxWorkspace turns opened bundles
 * into entries of its running-application list, and that a ScopedFakeWorkspace is what
 * ws::shared() answers from. The second test builds real bundle folders in a temporary directory,
 * with one Info.plist in XML form and one in OpenStep form, so both readers are exercised.
 */
#include <gtest/gtest.h>

#include "platform/testing/plist_files.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/workspace.h"
#include "platform/workspace.h"

namespace ws = quillmar_platform::workspace;
namespace t = quillmar_platform::testing;

TEST(FileUrl, EncodesAndDecodes) {
    t::TempDir dir;
    std::filesystem::create_directories(dir / "My Apps/Ünï%.app");
    const std::string url = ws::file_url(dir / "My Apps/Ünï%.app");
    EXPECT_TRUE(url.starts_with("file:///"));
    // The space, the two non-ASCII letters (as UTF-8 bytes) and the literal percent sign must each
    // come out percent-encoded.
    EXPECT_TRUE(url.ends_with("/My%20Apps/%C3%9Cn%C3%AF%25.app/")) << url; // a folder ends in "/"
    EXPECT_EQ(ws::path_from_file_url(url)->lexically_normal(),
              (dir / "My Apps/Ünï%.app/").lexically_normal());
    // A path that does not exist still encodes, and without the trailing slash that only an
    // existing folder gets.
    EXPECT_EQ(ws::file_url("/no/such/file.txt"), "file:///no/such/file.txt");
    // A "localhost" host is accepted, and an encoded slash decodes to a real path separator.
    EXPECT_EQ(ws::path_from_file_url("file://localhost/a%2Fb"), std::filesystem::path("/a/b"));
    // Rejected: another scheme, a non-local host, a truncated escape and an escape for the NUL
    // byte.
    for (std::string_view bad : {"http://x/a", "file://host/a", "file:///a%2", "file:///a%00b"})
        EXPECT_FALSE(ws::path_from_file_url(bad)) << bad;
}

TEST(LinuxWorkspace, OpeningABundleAddsOneRunningEntry) {
    t::TempDir dir;
    t::write_file(dir / "Editor.app/Contents/Info.plist",
                  t::xml_plist({{"CFBundleIdentifier", "com.example.editor"}}));
    t::write_file(dir / "Agent.app/Contents/Info.plist",
                  t::openstep_plist({{"CFBundleIdentifier", "com.example.agent"},
                                     {"CFBundleName", "Agent"},
                                     {"LSUIElement", "1"}}));
    std::filesystem::create_directories(dir / "plain folder");

    ws::LinuxWorkspace w;
    EXPECT_TRUE(w.running_applications().empty());
    EXPECT_TRUE(w.open_url(ws::file_url(dir / "Editor.app")));
    // Opening the same bundle twice must leave a single entry, as the size check below confirms.
    EXPECT_TRUE(w.open_url(ws::file_url(dir / "Editor.app"))); // brought forward, not doubled
    EXPECT_TRUE(w.open_url(ws::file_url(dir / "Agent.app")));
    EXPECT_TRUE(w.open_url(ws::file_url(dir / "plain folder"))); // opens, launches nothing
    // A bundle that does not exist and a non-file URL both report failure and add nothing.
    EXPECT_FALSE(w.open_url(ws::file_url(dir / "Missing.app")));
    EXPECT_FALSE(w.open_url("https://example.com/"));

    auto running = w.running_applications();
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(running[0].bundle_id, "com.example.editor");
    EXPECT_EQ(running[0].localized_name, "Editor"); // no name keys: the bundle's file name
    EXPECT_EQ(running[0].policy, ws::ActivationPolicy::Regular);
    EXPECT_EQ(running[1].localized_name, "Agent");
    // The LSUIElement key set in Agent's plist is what makes its policy Accessory rather than
    // Regular.
    EXPECT_EQ(running[1].policy, ws::ActivationPolicy::Accessory);
}

TEST(FakeWorkspace, ScriptsRunningAppsAndRefusals) {
    t::ScopedFakeWorkspace scoped;
    scoped.fake->set_running({{"com.a", std::nullopt, ws::ActivationPolicy::Prohibited, {}}});
    EXPECT_EQ(ws::shared()->running_applications().size(), 1u);
    scoped.fake->refuse_opens(true);
    EXPECT_FALSE(ws::shared()->open_url("file:///"));
    // A refused open is still recorded in the fake's list of opened URLs.
    EXPECT_EQ(scoped.fake->opened(), std::vector<std::string>{"file:///"});
}
