/*
 * Checks that wire words parse exactly and case-sensitively, and that PermSet keeps permissions
 * ordered and without duplicates.
 */
#include <gtest/gtest.h>

#include "proto/messages/common.h"

using namespace quillmar_proto::messages::common;

TEST(Vocabulary, NamesAreExactAndByeReasonNeverFails) {
    EXPECT_EQ(parse_bye_reason("kicked"), ByeReason::Kicked);
    EXPECT_EQ(parse_bye_reason("host_quit"), ByeReason::HostQuit);
    // An unknown or wrongly cased reason becomes Other, while the other parsers below return an
    // empty result instead.
    for (const char* s : {"Kicked", "", "other", "bye"})
        EXPECT_EQ(parse_bye_reason(s), ByeReason::Other) << s;
    EXPECT_EQ(parse_power_action("sleep"), PowerAction::Sleep);
    EXPECT_FALSE(parse_power_action("Sleep"));
    EXPECT_EQ(parse_scroll_phase("m"), ScrollPhase::Momentum);
    EXPECT_FALSE(parse_scroll_phase("mm"));
    EXPECT_EQ(parse_scroll_unit("line"), ScrollUnit::Line);
    EXPECT_EQ(parse_shortcut("appSwitch"), Shortcut::AppSwitch);
    EXPECT_FALSE(parse_perm_name("admin"));
    // Each permission must round-trip through its wire name.
    for (auto p : ALL_PERMS)
        EXPECT_EQ(parse_perm_name(wire_name(p)), p);
}

TEST(PermSet, OrderedAndDeduplicated) {
    PermSet s;
    s.insert(Perm::Control);
    s.insert(Perm::View);
    s.insert(Perm::View);
    std::string out;
    // for_each yields view before control although control was inserted first, and the second view
    // adds nothing.
    s.for_each([&](Perm p) { out += std::string(wire_name(p)) + ","; });
    EXPECT_EQ(out, "view,control,");
    EXPECT_EQ(s.size(), 2u);
    EXPECT_EQ(s, (PermSet{Perm::View, Perm::Control}));
    s.erase(Perm::View);
    EXPECT_FALSE(s.contains(Perm::View));
}
