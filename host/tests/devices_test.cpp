/*
 * Exercises the device store kept in devices.json: loading and saving it, which JSON texts load
 * and which are refused with what message, and how add, touch, revoke and set_perms change both
 * the in-memory list and the file. Each mutating call saves the file straight away. The tests read
 * it back with DeviceStore::load or slurp to confirm memory and disk agree, and use block_saves to
 * make saves fail. The device helper builds numbered devices with distinct ids and public keys. A
 * final test kills a writer process mid-save to show the file is always one whole version.
 */
#include <gtest/gtest.h>

#include <random>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log.h"
#include "host/devices.h"
#include "host/fsutil.h"
#include "host/tests/state_support.h"
#include "platform/testing/temp_dir.h"
#include "proto/json.h"

namespace fs = std::filesystem;
using namespace quillmar_host;
using namespace quillmar_host::devices;
using quillmar_base::log::CaptureSink;
using quillmar_host::test_support::block_saves;
using quillmar_host::test_support::unblock_saves;
using quillmar_platform::testing::slurp;
using quillmar_platform::testing::spit;
using quillmar_platform::testing::TempDir;

namespace {

// Fixture root supplied by the build through QUILLMAR_TEST_DATA; its devices subdirectory holds
// good.json and golden.json.
const fs::path DATA = QUILLMAR_TEST_DATA;

// Builds a distinct, predictable device from n. The id ends in n padded to twelve digits, so n = 1
// gives 00000000-0000-4000-8000-000000000001, and the public key is key-n. Distinct keys matter
// because add treats an equal public key as the same device. last_seen stays unset.
Device device(int n, PermSet perms = {Perm::View, Perm::Control}) {
    Device d;
    d.id = fmt::format("00000000-0000-4000-8000-{:012}", n);
    d.name = fmt::format("Device {}", n);
    d.os = "iOS 17";
    d.public_key = fmt::format("key-{}", n);
    d.perms = perms;
    d.paired_at = 1700000000 + n;
    return d;
}

} // namespace

// Loading the fixture and saving it must give golden.json byte for byte. Loading that output and
// saving again must reproduce it, so the written form is stable.
TEST(DevicesFile, LoadsTheFixtureAndSavesTheGoldenText) {
    TempDir dir;
    const fs::path file = dir.path() / "devices.json";
    fs::copy_file(DATA / "devices" / "good.json", file);
    auto store = DeviceStore::load(file);
    ASSERT_TRUE(store) << store.error().to_string();
    ASSERT_EQ(store->devices().size(), 2u);
    const Device& ada = store->devices()[0];
    EXPECT_EQ(ada.id, "0b9a2c1e-5f4d-4e3a-9c8b-7a6f5e4d3c2b");
    EXPECT_EQ(ada.name, "Ada's \"phone\"\u00e9");
    EXPECT_EQ(ada.perms, (PermSet{Perm::View, Perm::Control, Perm::Unlock}));
    EXPECT_EQ(ada.paired_at, 1699999999);
    EXPECT_EQ(ada.last_seen, 1700000500);
    // A device with no lastSeen loads as nullopt, and one with an empty perms list as an empty
    // set.
    EXPECT_EQ(store->devices()[1].last_seen, std::nullopt);
    EXPECT_TRUE(store->devices()[1].perms.empty());

    ASSERT_TRUE(store->save());
    const std::string golden = slurp(DATA / "devices" / "golden.json");
    EXPECT_EQ(slurp(file), golden);

    // The golden text reads back to the same devices and is written again unchanged.
    auto again = DeviceStore::load(file);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->devices(), store->devices());
    ASSERT_TRUE(again->save());
    EXPECT_EQ(slurp(file), golden);
}

// Both top-level fields may be absent, and surrounding whitespace is ignored. A version other than
// 1 is read, unknown fields may repeat, and lastSeen may be null. pairedAt and lastSeen take the
// full signed 64-bit range, and version the full unsigned 32-bit range.
TEST(DevicesFile, AcceptedForms) {
    struct Case {
        const char* text;
        std::size_t devices;
    };
    const Case cases[] = {
        {"{}", 0},
        {" \n\t{\"version\": 7, \"devices\": []}\r\n ", 0},
        {R"({"devices":[{"id":"a","name":"n","os":"o","publicKey":"k","perms":["view"],)"
         R"("pairedAt":1}]})",
         1},
        {R"({"devices":[{"id":"a","name":"n","os":"o","publicKey":"k","perms":[],"pairedAt":1,)"
         R"("lastSeen":null,"x":1,"x":2}],"y":[],"y":{}})",
         1},
        {R"({"version":4294967295,"devices":[{"id":"a","name":"n","os":"o","publicKey":"k",)"
         R"("perms":[],"pairedAt":-9223372036854775808,"lastSeen":9223372036854775807}]})",
         1},
    };
    TempDir dir;
    const fs::path file = dir.path() / "devices.json";
    for (const auto& c : cases) {
        spit(file, c.text);
        auto store = DeviceStore::load(file);
        ASSERT_TRUE(store) << c.text << "\n" << store.error().to_string();
        EXPECT_EQ(store->devices().size(), c.devices) << c.text;
    }
}

// Each text must fail with a Json error whose text starts with json:, contains the fragment and
// reports a position with at line. An empty fragment checks only the prefix and position, since
// finding an empty string matches at 0. Refused are repeated known fields, wrong types, floats or
// out-of-range numbers for integer fields, and permission names in any other case. So are missing
// required fields, a top level other than an object, trailing text, an empty file and stray bytes.
TEST(DevicesFile, RefusedForms) {
    const std::string dev = R"("id":"a","name":"n","os":"o","publicKey":"k","perms":["view"])";
    struct Case {
        std::string text;
        const char* fragment; // part of the error text
    };
    const Case cases[] = {
        {R"({"devices":[],"devices":[]})", "duplicate field `devices`"},
        {R"({"version":1,"version":1})", "duplicate field `version`"},
        {R"({"devices":[{"id":"b",)" + dev + R"(,"pairedAt":1}]})", "duplicate field `id`"},
        {R"({"devices":[{)" + dev + R"(,"pairedAt":1,"lastSeen":2,"lastSeen":3}]})",
         "duplicate field `lastSeen`"},
        {R"({"devices":[{"id":"a","name":5,"os":"o","publicKey":"k","perms":[],"pairedAt":1}]})",
         "invalid type"},
        {R"({"devices":[{)" + dev + R"(,"pairedAt":1.0}]})", "floating point `1.0`, expected i64"},
        {R"({"devices":[{)" + dev + R"(,"pairedAt":1e3}]})", ""},
        {R"({"devices":[{)" + dev + R"(,"pairedAt":1,"lastSeen":1.0}]})", ""},
        {R"({"version":1.0,"devices":[]})", "expected u32"},
        {R"({"version":-1,"devices":[]})", ""},
        {R"({"version":4294967296,"devices":[]})", ""},
        {R"({"version":null,"devices":[]})", ""},
        {R"({"devices":[{)" + dev + R"(,"pairedAt":"1"}]})", "invalid type"},
        {R"({"devices":[{"id":"a","name":"n","os":"o","publicKey":"k","perms":["view","admin"],)"
         R"("pairedAt":1}]})",
         "unknown variant `admin`"},
        {R"({"devices":[{"id":"a","name":"n","os":"o","publicKey":"k","perms":["View"],)"
         R"("pairedAt":1}]})",
         "unknown variant `View`"},
        {R"({"devices":[{"id":"a","name":"n","os":"o","publicKey":"k","perms":"view",)"
         R"("pairedAt":1}]})",
         "invalid type"},
        {R"({"devices":[{"id":"a","name":"n","publicKey":"k","perms":[],"pairedAt":1}]})",
         "missing field `os`"},
        {R"({"devices":[{)" + dev + R"(}]})", "missing field `pairedAt`"},
        {R"({"devices":[1]})", "struct Device"},
        {R"([])", "struct DevicesFile"},
        {R"({"devices":null})", "invalid type"},
        {R"({"devices":{}})", "invalid type"},
        {R"({"devices":[]} x)", ""},
        {R"({"devices":[]}{})", ""},
        {"\xEF\xBB\xBF{\"devices\":[]}", ""},
        {"", ""},
        {"{\"devices\":[{\"id\":\"a\xff\"}]}", ""},
    };
    TempDir dir;
    const fs::path file = dir.path() / "devices.json";
    for (const auto& c : cases) {
        spit(file, c.text);
        auto store = DeviceStore::load(file);
        ASSERT_FALSE(store) << c.text;
        EXPECT_EQ(store.error().kind(), HostError::Kind::Json) << c.text;
        const std::string text = store.error().to_string();
        EXPECT_EQ(text.rfind("json: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.fragment), std::string::npos) << c.text << "\n" << text;
        EXPECT_NE(text.find(" at line "), std::string::npos) << text;
    }
}

// A file that does not exist loads as an empty store without creating it, and the first save
// writes the empty form with version 1. A path that exists but is a directory is an Io error
// rather than an empty store.
TEST(DevicesFile, MissingUnreadableAndEmpty) {
    TempDir dir;
    const fs::path file = dir.path() / "devices.json";
    auto missing = DeviceStore::load(file);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->devices().empty());
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(missing->save());
    EXPECT_EQ(slurp(file), "{\n  \"version\": 1,\n  \"devices\": []\n}");

    fs::remove(file);
    fs::create_directory(file);
    auto unreadable = DeviceStore::load(file);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), HostError::Kind::Io);
}

// serialize gives a generic JSON value. Its dump lists keys alphabetically, writes an unset
// lastSeen as null, and puts view before power whatever order the perms were given in. clone must
// compare equal to the original.
TEST(DevicesFile, SerializeAsAGenericValue) {
    Device d = device(1, {Perm::Power, Perm::View});
    EXPECT_EQ(d.serialize().dump(),
              R"({"id":"00000000-0000-4000-8000-000000000001","lastSeen":null,"name":"Device 1",)"
              R"("os":"iOS 17","pairedAt":1700000001,"perms":["view","power"],)"
              R"("publicKey":"key-1"})");
    d.last_seen = 5;
    std::string out;
    quillmar_proto::json::Writer(out).value(d.serialize());
    EXPECT_NE(out.find(R"("lastSeen":5,"name")"), std::string::npos) << out;
    Device copy = d.clone();
    EXPECT_EQ(copy, d);
}

// add appends, but first removes any device with the same public key, so re-pairing moves that
// device to the end: adding device 9 with key-1 leaves 0, 2, 9. Each add saves, so loading the
// file gives the same list.
TEST(DeviceStore, AddReplacesTheSameKeyAndKeepsTheLimit) {
    TempDir dir;
    const fs::path file = dir.path() / "devices.json";
    DeviceStore store(file);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(store.add(device(i)));
    Device again = device(9);
    again.public_key = "key-1";
    ASSERT_TRUE(store.add(again));
    ASSERT_EQ(store.devices().size(), 3u);
    EXPECT_EQ(store.devices()[0].id, device(0).id);
    EXPECT_EQ(store.devices()[1].id, device(2).id);
    EXPECT_EQ(store.devices()[2].id, again.id);
    EXPECT_EQ(DeviceStore::load(file)->devices(), store.devices());

    // The store holds at most 64 devices. A 65th new key is refused without touching memory or the
    // file. Re-pairing an existing key still succeeds at the limit, because it replaces an entry.
    DeviceStore full(dir.path() / "full.json");
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(full.add(device(i)));
    const std::string before = slurp(full.path());
    auto refused = full.add(device(64));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "invalid: too many paired devices");
    EXPECT_EQ(full.devices().size(), 64u);
    EXPECT_EQ(slurp(full.path()), before);
    Device repair = device(100);
    repair.public_key = device(10).public_key;
    ASSERT_TRUE(full.add(repair));
    EXPECT_EQ(full.devices().size(), 64u);
    EXPECT_EQ(full.devices().back().id, repair.id);

    // A failed save is returned; the device stays in the list.
    block_saves(file);
    auto failed = store.add(device(50));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), HostError::Kind::Io);
    EXPECT_EQ(store.devices().back().id, device(50).id);
    EXPECT_EQ(DeviceStore::load(file)->devices().size(), 3u);
}

TEST(DeviceStore, TouchSetsLastSeen) {
    TempDir dir;
    const fs::path file = dir.path() / "devices.json";
    DeviceStore store(file);
    // touch on an unknown id changes nothing and writes nothing, so the file is never created.
    store.touch("nobody", 5);
    EXPECT_FALSE(fs::exists(file));

    ASSERT_TRUE(store.add(device(1)));
    store.touch(device(1).id, 1700000100);
    EXPECT_EQ(store.devices()[0].last_seen, 1700000100);
    EXPECT_EQ(DeviceStore::load(file)->devices()[0].last_seen, 1700000100);

    // touch returns nothing, so a failed save shows only as one warning under the
    // quillmar_host::devices target, with the error text in its error field. Memory keeps the new
    // last_seen and the file the old one.
    CaptureSink logs;
    block_saves(file);
    store.touch(device(1).id, 1700000200);
    EXPECT_EQ(store.devices()[0].last_seen, 1700000200);
    EXPECT_EQ(DeviceStore::load(file)->devices()[0].last_seen, 1700000100);
    auto warn = logs.find("could not persist last_seen", "quillmar_host::devices");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, quillmar_base::log::Level::Warn);
    EXPECT_EQ(warn[0].field("error")->rfind("io: ", 0), 0u);
}

TEST(DeviceStore, RevokeAndSetPerms) {
    TempDir dir;
    const fs::path file = dir.path() / "devices.json";
    DeviceStore store(file);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(store.add(device(i)));

    // An unknown id is not an error: revoke succeeds with an empty result.
    auto none = store.revoke("unknown");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // A found device is returned as removed, and the remaining devices keep their order.
    auto removed = store.revoke(device(1).id);
    ASSERT_TRUE(removed && *removed);
    EXPECT_EQ(**removed, device(1));
    ASSERT_EQ(store.devices().size(), 2u);
    EXPECT_EQ(store.devices()[1].id, device(2).id);
    EXPECT_EQ(DeviceStore::load(file)->devices(), store.devices());

    const Perm power[] = {Perm::Power}, clip[] = {Perm::Clipboard, Perm::Power},
               view[] = {Perm::View};
    // set_perms takes permissions to add, then to remove, and one in both lists ends up absent.
    // From View and Control, adding Clipboard and Power and removing Power gives View, Control and
    // Clipboard. Removing View then leaves Control and Clipboard.
    auto changed = store.set_perms(device(2).id, clip, power);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->perms, (PermSet{Perm::View, Perm::Control, Perm::Clipboard}));
    changed = store.set_perms(device(2).id, {}, view);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->perms, (PermSet{Perm::Control, Perm::Clipboard}));
    EXPECT_EQ(DeviceStore::load(file)->devices()[1].perms, changed->perms);

    // For set_perms, unlike revoke, an unknown id is an error carrying the not found text.
    auto unknown = store.set_perms("nope", power, {});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "not found: device nope");
}

// A change that cannot be saved is not made: memory and file keep agreeing.
TEST(DeviceStore, FailedSavesLeaveTheStoreAsItWas) {
    TempDir dir;
    const fs::path file = dir.path() / "devices.json";
    DeviceStore store(file);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(store.add(device(i)));
    const auto before = store.devices();
    const std::string on_disk = slurp(file);

    // Both calls must fail before changing anything, so the list and the file compared below still
    // equal the snapshot taken before blocking.
    block_saves(file);
    auto revoked = store.revoke(device(0).id);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().kind(), HostError::Kind::Io);
    const Perm power[] = {Perm::Power};
    auto changed = store.set_perms(device(1).id, power, {});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind(), HostError::Kind::Io);
    EXPECT_EQ(store.devices(), before);
    EXPECT_EQ(slurp(file), on_disk);

    // Once saves work again the same revoke succeeds, so the failed attempt left nothing half
    // applied.
    unblock_saves(file);
    ASSERT_TRUE(store.revoke(device(0).id));
    EXPECT_EQ(DeviceStore::load(file)->devices(), store.devices());
}

// parse_perm matches lower-case names exactly, with no trimming. parse_perm_changes splits words
// into additions and removals: a leading + or no sign adds, - removes, and duplicates are kept in
// order.
TEST(Perms, ParsePermAndChanges) {
    EXPECT_EQ(*parse_perm("clipboard"), Perm::Clipboard);
    for (const char* bad : {"View", "", "admin", " view"}) {
        auto r = parse_perm(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), fmt::format("invalid: unknown permission `{}`", bad));
    }

    const std::vector<std::string> changes = {"+power", "-view", "clipboard", "power"};
    auto parsed = parse_perm_changes(changes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first, (std::vector<Perm>{Perm::Power, Perm::Clipboard, Perm::Power}));
    EXPECT_EQ(parsed->second, (std::vector<Perm>{Perm::View}));

    struct Bad {
        std::vector<std::string> changes;
        const char* text;
    };
    // Only one sign is stripped, so --view names -view, and a lone sign names the empty
    // permission. The first bad word is the one reported: View before +nope.
    const Bad bads[] = {
        {{"+"}, "invalid: unknown permission ``"},
        {{"-"}, "invalid: unknown permission ``"},
        {{""}, "invalid: unknown permission ``"},
        {{"view", "View", "+nope"}, "invalid: unknown permission `View`"},
        {{"--view"}, "invalid: unknown permission `-view`"},
    };
    for (const auto& b : bads) {
        auto r = parse_perm_changes(b.changes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), b.text);
    }
}

// A process killed at any moment while it saves devices.json leaves the old or the new file.
TEST(DeviceStore, SurvivesKillsInTheMiddleOfSaves) {
    TempDir dir;
    const fs::path file = dir.path() / "devices.json";
    std::vector<Device> small = {device(1)}, large;
    for (int i = 0; i < 64; ++i)
        large.push_back(device(i, {Perm::View, Perm::Unlock}));
    // Two serialized lists of very different size, so a torn write would match neither text.
    const std::string texts[] = {to_json(small), to_json(large)};
    ASSERT_TRUE(fsutil::write_private(file, texts[0]));

    // A fixed seed keeps the kill delays, 0 to 4000 microseconds, the same on every run.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(0, 4000);
    for (int round = 0; round < 40; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child writes the two texts alternately forever. On a failed write, _exit skips the
        // exit handlers inherited through fork, and the resulting normal exit makes the
        // WIFSIGNALED check below fail.
        if (pid == 0) {
            for (unsigned i = 0;; ++i)
                if (!fsutil::write_private(file, texts[i % 2])) ::_exit(1);
        }
        ::usleep(useconds_t(delay_us(rng)));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child that exited by itself was never killed mid-write, so the round would prove
        // nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";

        // Whenever the kill hit, the file must be exactly one of the two texts and must load as 1
        // or 64 devices.
        const std::string now = slurp(file);
        ASSERT_TRUE(now == texts[0] || now == texts[1]) << "round " << round << ": " << now;
        auto store = DeviceStore::load(file);
        ASSERT_TRUE(store) << store.error().to_string();
        EXPECT_TRUE(store->devices().size() == 1 || store->devices().size() == 64);
    }
}
