// A keychain for tests: items in memory, and statuses that a test scripts per operation.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/keychain.h"

namespace quillmar_platform::testing {

class ScriptedKeychain final : public keychain::Keychain {
public:
    enum class Op { Find, Add, Update, Delete };

    struct Call {
        Op op;
        std::string service;
        std::string account;
        keychain::Status status;
    };

    // Every later call of `op` answers `status` without touching the items; nullopt undoes it.
    void always(Op op, std::optional<keychain::Status> status);
    // Every operation answers `status` (a keychain that is unavailable or locked).
    void always_all(keychain::Status status);
    // The next call of `op` answers `status`; queued statuses are used before `always`.
    void next(Op op, keychain::Status status);

    // Stores an item directly, as if it had been there before.
    void put(std::string service, std::string account, std::vector<std::uint8_t> data);
    std::optional<std::vector<std::uint8_t>> item(const std::string& service,
                                                  const std::string& account) const;
    std::size_t item_count() const;
    std::vector<Call> calls() const;

    keychain::Status find_generic_password(std::string_view service, std::string_view account,
                                           keychain::ItemData* data) override;
    keychain::Status add_generic_password(std::string_view service, std::string_view account,
                                          std::span<const std::uint8_t> data) override;
    keychain::Status update_generic_password(std::string_view service, std::string_view account,
                                             std::span<const std::uint8_t> data) override;
    keychain::Status delete_generic_password(std::string_view service,
                                             std::string_view account) override;

private:
    using Key = std::pair<std::string, std::string>;
    // The scripted status for this call, if any; records the call either way.
    std::optional<keychain::Status> scripted(Op op);
    keychain::Status record(Op op, std::string_view service, std::string_view account,
                            keychain::Status status);

    mutable std::mutex mu_;
    std::map<Key, std::vector<std::uint8_t>> items_;
    std::optional<keychain::Status> always_[4];
    std::deque<keychain::Status> next_[4];
    std::vector<Call> calls_;
};

} // namespace quillmar_platform::testing
