/*
 * Keeps generic passwords in memory, keyed by service and account, with statuses that tests can
 * script. Each of the four operations takes mu_ and first asks scripted(op). A queued one-shot
 * status from next() wins over a standing one from always(), and a scripted status returns without
 * touching items_. Otherwise the operation acts on items_ with keychain-like results. Every result
 * passes through record, so calls() lists each operation with its status in order.
 */
#include "platform/testing/keychain.h"

namespace quillmar_platform::testing {

using keychain::Status;

void ScriptedKeychain::always(Op op, std::optional<Status> status) {
    std::lock_guard lock(mu_);
    // Passing nullopt drops the standing status, so the operation works on items_ again.
    always_[int(op)] = status;
}

void ScriptedKeychain::always_all(Status status) {
    std::lock_guard lock(mu_);
    // Only sets; clearing needs always(op, nullopt) for each op.
    for (auto& a : always_)
        a = status;
}

void ScriptedKeychain::next(Op op, Status status) {
    std::lock_guard lock(mu_);
    // Queued first in, first out: after next(Find, A) and next(Find, B), the next two finds return
    // A, then B.
    next_[int(op)].push_back(status);
}

void ScriptedKeychain::put(std::string service, std::string account,
                           std::vector<std::uint8_t> data) {
    std::lock_guard lock(mu_);
    // Bypasses scripting and the call log, and overwrites any existing item.
    items_[{std::move(service), std::move(account)}] = std::move(data);
}

std::optional<std::vector<std::uint8_t>> ScriptedKeychain::item(const std::string& service,
                                                                const std::string& account) const {
    std::lock_guard lock(mu_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

std::size_t ScriptedKeychain::item_count() const {
    std::lock_guard lock(mu_);
    return items_.size();
}

std::vector<ScriptedKeychain::Call> ScriptedKeychain::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

// Callers already hold mu_; queued statuses are consumed here.
std::optional<Status> ScriptedKeychain::scripted(Op op) {
    auto& queue = next_[int(op)];
    if (!queue.empty()) {
        Status s = queue.front();
        queue.pop_front();
        return s;
    }
    return always_[int(op)];
}

Status ScriptedKeychain::record(Op op, std::string_view service, std::string_view account,
                                Status status) {
    // Strings are copied because the views need not outlive the call.
    calls_.push_back(Call{op, std::string(service), std::string(account), status});
    return status;
}

Status ScriptedKeychain::find_generic_password(std::string_view service, std::string_view account,
                                               keychain::ItemData* data) {
    std::lock_guard lock(mu_);
    if (auto s = scripted(Op::Find)) return record(Op::Find, service, account, *s);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return record(Op::Find, service, account, keychain::ITEM_NOT_FOUND);
    // A null data pointer turns the find into an existence check.
    if (data) *data = keychain::ItemData(it->second);
    return record(Op::Find, service, account, keychain::SUCCESS);
}

Status ScriptedKeychain::add_generic_password(std::string_view service, std::string_view account,
                                              std::span<const std::uint8_t> data) {
    std::lock_guard lock(mu_);
    if (auto s = scripted(Op::Add)) return record(Op::Add, service, account, *s);
    Key key{std::string(service), std::string(account)};
    if (items_.count(key)) return record(Op::Add, service, account, keychain::DUPLICATE_ITEM);
    items_[key] = std::vector<std::uint8_t>(data.begin(), data.end());
    return record(Op::Add, service, account, keychain::SUCCESS);
}

Status ScriptedKeychain::update_generic_password(std::string_view service, std::string_view account,
                                                 std::span<const std::uint8_t> data) {
    std::lock_guard lock(mu_);
    if (auto s = scripted(Op::Update)) return record(Op::Update, service, account, *s);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return record(Op::Update, service, account, keychain::ITEM_NOT_FOUND);
    // Update replaces contents but never creates; a missing item stays missing.
    it->second.assign(data.begin(), data.end());
    return record(Op::Update, service, account, keychain::SUCCESS);
}

Status ScriptedKeychain::delete_generic_password(std::string_view service,
                                                 std::string_view account) {
    std::lock_guard lock(mu_);
    if (auto s = scripted(Op::Delete)) return record(Op::Delete, service, account, *s);
    if (items_.erase({std::string(service), std::string(account)}) == 0)
        return record(Op::Delete, service, account, keychain::ITEM_NOT_FOUND);
    return record(Op::Delete, service, account, keychain::SUCCESS);
}

} // namespace quillmar_platform::testing
