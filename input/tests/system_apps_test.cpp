#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/log.h"
#include "input/system/apps.h"
#include "input/system/apps/mac.h"
#include "platform/testing/plist_files.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/workspace.h"
#include "platform/workspace.h"

namespace apps = quillmar_input::system::apps;
namespace fs = std::filesystem;
namespace t = quillmar_platform::testing;
namespace ws = quillmar_platform::workspace;
using quillmar_input::InputError;

namespace {

void bundle(const fs::path& app, const std::string& info_plist) {
    t::write_file(app / "Contents" / "Info.plist", info_plist);
}

// Three application folders laid out the way the scan must read them:
//   apps/    stands for /Applications, sys/ for /System/Applications, home/Applications for the
//   user's folder.
struct Tree {
    t::TempDir dir;
    fs::path apps = dir / "apps", sys = dir / "sys", home = dir / "home" / "Applications";

    Tree() {
        bundle(apps / "Zeta.app", t::xml_plist({{"CFBundleIdentifier", "com.example.zeta"},
                                                {"CFBundleDisplayName", "Zeta"},
                                                {"CFBundleName", "zeta-internal"}}));
        bundle(apps / "beta.app", t::binary_plist({{"CFBundleIdentifier", "com.example.beta"},
                                                   {"CFBundleName", "beta"}}));
        bundle(apps / "Alpha.app", t::xml_plist({{"CFBundleIdentifier", "com.example.alpha1"},
                                                 {"CFBundleName", "Alpha"}}));
        bundle(apps / "Preview.app",
               t::binary_plist({{"CFBundleIdentifier", "com.apple.Preview"}}));
        // One level down is searched; two levels down is not.
        bundle(apps / "Utilities" / "Tool.app",
               t::openstep_plist(
                   {{"CFBundleIdentifier", "com.example.tool"}, {"CFBundleDisplayName", "Tool"}}));
        bundle(apps / "Utilities" / "Deeper" / "Hidden.app",
               t::xml_plist({{"CFBundleIdentifier", "com.example.hidden"}}));
        // A symbolic link to a folder of applications is not entered...
        bundle(dir / "elsewhere" / "Via.app",
               t::xml_plist({{"CFBundleIdentifier", "com.example.via"}}));
        fs::create_directory_symlink(dir / "elsewhere", apps / "Linked");
        // ...but a link named like a bundle is a bundle, read through the link.
        bundle(dir / "real" / "Target.app",
               t::xml_plist({{"CFBundleIdentifier", "com.example.linked"},
                             {"CFBundleName", "Linked Target"}}));
        fs::create_directory_symlink(dir / "real" / "Target.app", apps / "x.app");
        // Not bundles: the extension in capitals, a name that is only ".app".
        bundle(apps / "Caps.APP", t::xml_plist({{"CFBundleIdentifier", "com.example.caps"}}));
        bundle(apps / ".app", t::xml_plist({{"CFBundleIdentifier", "com.example.dotapp"}}));
        // Bundles that are skipped: no identifier, an identifier that is no string, a property
        // list that does not parse, a root that is no dictionary, a plain file.
        bundle(apps / "NoId.app", t::xml_plist({{"CFBundleName", "NoId"}}));
        bundle(apps / "NumId.app", "{ CFBundleIdentifier = (com.example.num); }");
        bundle(apps / "Broken.app", "<?xml version=\"1.0\"?><plist><dict><key>x");
        bundle(apps / "NotDict.app", "( CFBundleIdentifier, com.example.array )");
        t::write_file(apps / "file.app", "not a folder");
        // A display name that is no string counts as missing.
        bundle(apps / "Odd.app", "{ CFBundleIdentifier = com.example.odd; CFBundleDisplayName = "
                                 "(x); CFBundleName = \"Fallback\"; }");

        bundle(sys / "alpha.app", t::xml_plist({{"CFBundleIdentifier", "com.example.alpha2"},
                                                {"CFBundleName", "alpha"}}));
        // The same id as Zeta: the first folder wins, whatever the name.
        bundle(home / "Dup.app", t::xml_plist({{"CFBundleIdentifier", "com.example.zeta"},
                                               {"CFBundleName", "Aardvark"}}));
        bundle(home / "Mine.app", t::openstep_plist({{"CFBundleIdentifier", "com.example.mine"},
                                                     {"CFBundleName", "Émile"}}));
    }
};

std::vector<std::string> names(const std::vector<apps::AppInfo>& list) {
    std::vector<std::string> out;
    for (const auto& a : list)
        out.push_back(a.name);
    return out;
}

} // namespace

TEST(CollectBundles, FolderOrderNestingLinksAndTheExtensionRule) {
    Tree tree;
    std::vector<fs::path> found;
    apps::collect_bundles(tree.apps, true, found);
    std::vector<std::string> rel;
    for (const auto& p : found)
        rel.push_back(p.lexically_relative(tree.apps).string());
    // Byte order of the names, a sub-folder's bundles where the sub-folder sorts.
    const std::vector<std::string> expected = {
        "Alpha.app",   "Broken.app",         "NoId.app", "NotDict.app", "NumId.app", "Odd.app",
        "Preview.app", "Utilities/Tool.app", "Zeta.app", "beta.app",    "file.app",  "x.app"};
    EXPECT_EQ(rel, expected);

    found.clear();
    apps::collect_bundles(tree.apps, false, found);
    EXPECT_EQ(found.size(), expected.size() - 1); // without descending, no Tool.app

    found.clear();
    apps::collect_bundles(tree.dir / "missing", true, found);
    EXPECT_TRUE(found.empty());
}

TEST(ScanInstalled, UniqueBySortedIdAcrossFolders) {
    Tree tree;
    auto list = apps::scan_installed({tree.apps, tree.sys, tree.home});
    // Alpha before alpha: equal lower-cased names keep their scan order. The lowered names
    // compare as bytes, so "émile" comes after every ASCII name.
    const std::vector<std::string> expected = {
        "Alpha", "alpha", "beta", "Fallback", "Linked Target", "Preview", "Tool", "Zeta", "Émile"};
    EXPECT_EQ(names(list), expected);

    auto find = [&](const std::string& id) -> const apps::AppInfo* {
        for (const auto& a : list)
            if (a.id == id) return &a;
        return nullptr;
    };
    ASSERT_TRUE(find("com.example.zeta"));
    EXPECT_EQ(find("com.example.zeta")->path, tree.apps / "Zeta.app");
    EXPECT_EQ(find("com.example.linked")->path, tree.apps / "x.app");
    EXPECT_EQ(find("com.example.tool")->path, tree.apps / "Utilities" / "Tool.app");
    EXPECT_EQ(find("com.example.alpha2")->path, tree.sys / "alpha.app");
    for (const char* absent : {"com.example.hidden", "com.example.via", "com.example.caps",
                               "com.example.dotapp", "com.example.num", "com.example.array"})
        EXPECT_FALSE(find(absent)) << absent;
}

TEST(ReadAppInfo, NameFallsBackToTheFileName) {
    t::TempDir dir;
    bundle(dir / "Preview.app", t::xml_plist({{"CFBundleIdentifier", ""}}));
    auto info = apps::read_app_info(dir / "Preview.app");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->id, ""); // an empty identifier is still an identifier
    EXPECT_EQ(info->name, "Preview");

    // A file name that is not UTF-8 shows with the replacement character.
    bundle(dir / "Caf\xE9.app", t::xml_plist({{"CFBundleIdentifier", "com.example.cafe"}}));
    info = apps::read_app_info(dir / "Caf\xE9.app");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "Caf\xEF\xBF\xBD");

    EXPECT_FALSE(apps::read_app_info(dir / "Missing.app"));
}

TEST(LowerCase, FullUnicodeMapping) {
    const std::pair<std::string, std::string> cases[] = {
        {"ÀÉÎ Straße", "àéî straße"},
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"}, // İ lowers to i and a combining dot
        {"ΣΑΣ ΟΔΟΣ", "σας οδος"},                // final sigma
        {"ǅ", "ǆ"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(apps::lower_case(in), out) << in;
}

TEST(DefaultAppDirs, HomeFolderOnlyWhenHomeIsSet) {
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(apps::default_app_dirs(),
              (std::vector<fs::path>{"/Applications", "/System/Applications",
                                     "/home/someone/Applications"}));
    ::unsetenv("HOME");
    EXPECT_EQ(apps::default_app_dirs(),
              (std::vector<fs::path>{"/Applications", "/System/Applications"}));
    if (old) ::setenv("HOME", saved.c_str(), 1);
    // On a machine without the Mac's folders, the scan is simply empty.
    if (!fs::exists("/Applications") && !fs::exists("/System/Applications")) {
        t::TempDir home;
        ::setenv("HOME", home.path().c_str(), 1);
        EXPECT_TRUE(apps::scan_installed(apps::default_app_dirs()).empty());
        if (old)
            ::setenv("HOME", saved.c_str(), 1);
        else
            ::unsetenv("HOME");
    }
}

TEST(RunningApps, RegularOnesWithAnIdInTheWorkspacesOrder) {
    t::ScopedFakeWorkspace workspace;
    using P = ws::ActivationPolicy;
    workspace.fake->set_running({
        {"com.b", "Bee", P::Regular, {}},
        {"com.agent", "Agent", P::Accessory, {}},
        {"com.daemon", "Daemon", P::Prohibited, {}},
        {std::nullopt, "No id", P::Regular, {}},
        {"com.nameless", std::nullopt, P::Regular, {}},
        {"com.b", "Bee", P::Regular, {}}, // listed twice by the system: kept twice
    });
    EXPECT_EQ(apps::mac::running_apps(),
              (std::vector<apps::RunningApp>{
                  {"com.b", "Bee"}, {"com.nameless", "com.nameless"}, {"com.b", "Bee"}}));
}

TEST(Launch, OpensTheFirstMatchingBundleOfTheGivenList) {
    Tree tree;
    t::ScopedFakeWorkspace workspace;
    quillmar_base::log::CaptureSink logs;
    auto installed = apps::scan_installed({tree.apps});

    // Installed on disk but not in the list given: not installed for this call.
    auto r = apps::mac::launch({}, "com.example.zeta");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "app not installed: com.example.zeta");
    EXPECT_TRUE(workspace.fake->opened().empty());

    ASSERT_TRUE(apps::mac::launch(installed, "com.example.tool"));
    EXPECT_EQ(workspace.fake->opened(),
              std::vector<std::string>{ws::file_url(tree.apps / "Utilities" / "Tool.app")});
    auto logged = logs.find("launched app", "quillmar_input::system::apps::mac");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(*logged[0].field("bundle_id"), "com.example.tool");
    // The workspace model now runs it.
    EXPECT_EQ(apps::mac::running_apps(),
              (std::vector<apps::RunningApp>{{"com.example.tool", "Tool"}}));

    // The first entry with the id is the one opened.
    std::vector<apps::AppInfo> two = {{"com.dup", "One", tree.apps / "Alpha.app"},
                                      {"com.dup", "Two", tree.apps / "beta.app"}};
    ASSERT_TRUE(apps::mac::launch(two, "com.dup"));
    EXPECT_EQ(workspace.fake->opened().back(), ws::file_url(tree.apps / "Alpha.app"));

    workspace.fake->refuse_opens(true);
    r = apps::mac::launch(installed, "com.example.zeta");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), InputError::system("could not open com.example.zeta"));

    std::vector<apps::AppInfo> odd = {{"com.odd", "Odd", fs::path("/tmp/Caf\xE9.app")}};
    r = apps::mac::launch(odd, "com.odd");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "system call failed: non-UTF-8 app path");
}

TEST(Launch, AMissingBundleIsRefusedByTheLinuxWorkspace) {
    t::TempDir dir;
    quillmar_platform::ScopedService<ws::Workspace> model(ws::shared_slot(),
                                                          std::make_shared<ws::LinuxWorkspace>());
    std::vector<apps::AppInfo> gone = {{"com.gone", "Gone", dir / "Gone.app"}};
    auto r = apps::mac::launch(gone, "com.gone");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "system call failed: could not open com.gone");
}
