// How usrsctp's association-change notifications end an association.
#include <gtest/gtest.h>
#include <usrsctp.h>

#include <cstring>
#include <vector>

#include "webrtc/sctp.h"

using namespace quillmar_webrtc::sctp;

namespace {

// A notification as usrsctp delivers it: the fixed fields, then what `info` holds (the peer's
// ABORT chunk when there is one).
std::vector<std::uint8_t> assoc_change(std::uint16_t state, std::vector<std::uint8_t> info = {}) {
    sctp_assoc_change ac{};
    ac.sac_type = SCTP_ASSOC_CHANGE;
    ac.sac_length = std::uint32_t(sizeof ac + info.size());
    ac.sac_state = state;
    std::vector<std::uint8_t> out(sizeof ac);
    std::memcpy(out.data(), &ac, sizeof ac);
    out.insert(out.end(), info.begin(), info.end());
    return out;
}

// An ABORT chunk with no cause, and one with "User Initiated Abort" (cause 12).
const std::vector<std::uint8_t> ABORT = {SCTP_ABORT_ASSOCIATION, 0, 0, 4};
const std::vector<std::uint8_t> USER_ABORT = {SCTP_ABORT_ASSOCIATION, 0, 0, 8, 0, 12, 0, 4};

} // namespace

TEST(SctpEnding, AssociationChangesEndAsClosedOrLost) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> notification;
        std::optional<Ending> ending;
    };
    auto cut = assoc_change(SCTP_COMM_LOST);
    cut.pop_back();
    // The length field says an ABORT follows, but the bytes end first.
    auto claims_abort = assoc_change(SCTP_COMM_LOST);
    std::uint32_t longer = std::uint32_t(claims_abort.size() + 4);
    std::memcpy(claims_abort.data() + offsetof(sctp_assoc_change, sac_length), &longer,
                sizeof longer);
    const Case cases[] = {
        {"up", assoc_change(SCTP_COMM_UP), std::nullopt},
        {"restarted", assoc_change(SCTP_RESTART), std::nullopt},
        {"shut down", assoc_change(SCTP_SHUTDOWN_COMP), Ending::Closed},
        {"peer's ABORT", assoc_change(SCTP_COMM_LOST, ABORT), Ending::Closed},
        {"peer's ABORT with a cause", assoc_change(SCTP_COMM_LOST, USER_ABORT), Ending::Closed},
        {"peer's ABORT while starting", assoc_change(SCTP_CANT_STR_ASSOC, ABORT), Ending::Closed},
        {"retransmissions unanswered", assoc_change(SCTP_COMM_LOST), Ending::Lost},
        {"INITs unanswered", assoc_change(SCTP_CANT_STR_ASSOC), Ending::Lost},
        {"another chunk than ABORT", assoc_change(SCTP_COMM_LOST, {0x0e, 0, 0, 4}), Ending::Lost},
        {"length claims an ABORT not there", claims_abort, Ending::Lost},
        {"cut short", cut, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(assoc_change_ending(c.notification), c.ending);
    }
}
