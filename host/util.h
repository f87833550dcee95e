// The wall clock and the rule by which every lock of the host is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace quillmar_host::util {

// Whole unix seconds of a wall-clock instant: 0 before 1970, the fraction dropped.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);
// Whole unix seconds now.
std::int64_t now_unix();

// A new random version-4 UUID (lower-case, hyphenated): the ids of devices and sessions. Without
// system randomness the process stops.
std::string new_uuid();

// The text of the oldest error OpenSSL queued on this thread (empty when none); clears the queue.
std::string openssl_error();

// Takes a lock; never fails. A thread that failed while holding a lock left it released (the guard
// unwinds) with its data as it was, and the next holder takes it over as it is.
template <class M> [[nodiscard]] std::unique_lock<M> lock(M& m) {
    return std::unique_lock<M>(m);
}
// The read side of a read-write lock, by the same rule.
template <class M> [[nodiscard]] std::shared_lock<M> lock_shared(M& m) {
    return std::shared_lock<M>(m);
}

} // namespace quillmar_host::util
