// The rate limit of a session's requests: one token per message, refilled continuously up to the
// capacity; a message that finds no whole token is dropped without reply.
#pragma once

#include <algorithm>
#include <chrono>

namespace quillmar_host::session {

class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;
    using Instant = Clock::time_point;

    // Full at `now`.
    TokenBucket(double rate, double capacity, Instant now)
        : rate_(rate), capacity_(capacity), tokens_(capacity), last_(now) {}

    // Refills for the time since the last call (none when the clock reads earlier) and takes one
    // token when a whole one is there.
    bool take(Instant now) {
        double elapsed = 0;
        if (now > last_) {
            elapsed = std::chrono::duration<double>(now - last_).count();
            last_ = now;
        }
        tokens_ = std::min(tokens_ + elapsed * rate_, capacity_);
        if (tokens_ < 1) return false;
        tokens_ -= 1;
        return true;
    }

    double tokens() const { return tokens_; }

private:
    double rate_;
    double capacity_;
    double tokens_;
    Instant last_;
};

} // namespace quillmar_host::session
