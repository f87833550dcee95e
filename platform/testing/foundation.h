// Process activities for tests: the working model, plus the history of every begin and end.
#pragma once

#include <vector>

#include "platform/foundation.h"

namespace quillmar_platform::testing {

class FakeProcessInfo : public foundation::LinuxProcessInfo {
public:
    foundation::ActivityToken begin_activity(foundation::ActivityOptions options,
                                             std::string_view reason) override {
        // The base runs first and outside mu_, so the recorded token is the one handed back.
        auto token = LinuxProcessInfo::begin_activity(options, reason);
        std::lock_guard lock(mu_);
        begun_.push_back(foundation::Activity{token, options, std::string(reason)});
        return token;
    }
    void end_activity(foundation::ActivityToken token) override {
        {
            std::lock_guard lock(mu_);
            // Every end is logged before the base sees it, repeated or unknown tokens included.
            ended_.push_back(token);
        }
        LinuxProcessInfo::end_activity(token);
    }

    // Both accessors return copies taken under the lock, in call order.
    std::vector<foundation::Activity> begun() {
        std::lock_guard lock(mu_);
        return begun_;
    }
    std::vector<foundation::ActivityToken> ended() {
        std::lock_guard lock(mu_);
        return ended_;
    }

private:
    std::vector<foundation::Activity> begun_;
    std::vector<foundation::ActivityToken> ended_;
};

} // namespace quillmar_platform::testing
