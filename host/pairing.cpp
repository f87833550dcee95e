/*
 * Implements the pairing window, the approval queue and the count of handshakes still answering.
 * Each window opening gets a rising generation and an expiry kept both as unix seconds and as
 * steady-clock time. Each queued request gets a one-shot channel: the handshake keeps the
 * receiver, and the request is decided by a single send. Answering counts holds under a mutex and
 * wakes waiters on every change, so the host's end can sweep and wait until none are held.
 */
#include "host/pairing.h"

#include <algorithm>

namespace quillmar_host::pairing {

namespace {

// Truncates to whole seconds, and gives 0 when `to` is not later than `from` instead of wrapping:
// 59.9 s gives 59.
std::uint64_t whole_secs(Instant from, Instant to) {
    if (to <= from) return 0;
    return std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

} // namespace

std::string_view name(DecisionSource source) {
    switch (source) {
    case DecisionSource::Window:
        return "window";
    case DecisionSource::WindowClosed:
        return "window_closed";
    case DecisionSource::Cli:
        return "cli";
    case DecisionSource::Timeout:
        return "timeout";
    case DecisionSource::PhoneLeft:
        return "phone_left";
    case DecisionSource::Paused:
        return "paused";
    case DecisionSource::Quit:
        return "quit";
    }
    // Reached only for a value outside the enumerators.
    return "timeout";
}

error::HostResult<PairingWindow::Opened> PairingWindow::open(Instant now, std::int64_t now_unix) {
    return open_with(PairSecret::generate(), now, now_unix);
}

error::HostResult<PairingWindow::Opened> PairingWindow::open_with(
    quillmar_base::Result<PairSecret, quillmar_proto::crypto::CryptoError> fresh, Instant now,
    std::int64_t now_unix) {
    // Returning before `open_` is touched leaves an open window and its secret as they were.
    if (!fresh) return quillmar_base::err(error::HostError(fresh.error()));
    // Saturating add: with now_unix = INT64_MAX - 100, exp is INT64_MAX rather than a wrapped
    // negative number.
    const std::int64_t exp = now_unix > INT64_MAX - WINDOW_LIFETIME.count()
                                 ? INT64_MAX
                                 : now_unix + WINDOW_LIFETIME.count();
    // Replacing the open window destroys (and so wipes) its secret.
    open_.emplace(Open{std::move(fresh).value(), exp, now + WINDOW_LIFETIME, ++openings_});
    return Opened{open_->secret.copy(), exp, open_->generation};
}

std::optional<std::int64_t> PairingWindow::exp() const {
    if (!open_) return std::nullopt;
    return open_->exp;
}

std::optional<Instant> PairingWindow::expires() const {
    if (!open_) return std::nullopt;
    return open_->expires;
}

std::optional<std::uint64_t> PairingWindow::generation() const {
    if (!open_) return std::nullopt;
    return open_->generation;
}

std::optional<std::pair<std::uint64_t, quillmar_base::sync::oneshot::Receiver<Decision>>>
Approvals::add(std::string sas, std::string device_name, std::string device_os, IpAddr peer,
               Instant now) {
    // Dead requests are pruned before counting, so abandoned handshakes do not use up the 4
    // places.
    std::erase_if(pending_, [](const Pending& p) { return !p.live(); });
    if (pending_.size() >= MAX_PENDING) return std::nullopt;
    const std::uint64_t id = ++next_id_;
    auto [tx, rx] = quillmar_base::sync::oneshot::channel<Decision>();
    pending_.push_back(Pending{std::move(sas), std::move(device_name), std::move(device_os), now,
                               id, std::move(tx), peer});
    return std::pair{id, std::move(rx)};
}

std::vector<PendingView> Approvals::list(Instant now) const {
    std::vector<PendingView> out;
    for (const auto& p : pending_) {
        if (!p.live()) continue;
        out.push_back(PendingView{p.sas, p.device_name, p.device_os, p.id,
                                  whole_secs(p.created, now), p.peer});
    }
    return out;
}

std::optional<std::string> Approvals::finish(std::size_t index, bool approved,
                                             DecisionSource source, Instant now) {
    if (index >= pending_.size()) return std::nullopt;
    // The request is moved out and erased before any send, so it leaves the queue whatever the
    // send reports.
    Pending p = std::move(pending_[index]);
    pending_.erase(pending_.begin() + std::ptrdiff_t(index));
    // Example: a request created at t and approved at t+60 s gives 60 ≥ 60 and is denied as
    // Timeout; approved at t+59.9 s it gives 59 and goes through.
    if (approved && whole_secs(p.created, now) >= std::uint64_t(DECISION_LIMIT.count())) {
        // A late Approve never pairs a device.
        p.tx.send(Decision{false, DecisionSource::Timeout});
        return std::nullopt;
    }
    // The send fails when the handshake has dropped its receiver, so no device name is reported.
    if (!p.tx.send(Decision{approved, source})) return std::nullopt;
    return std::move(p.device_name);
}

void Approvals::withdraw(std::uint64_t id) {
    std::erase_if(pending_, [&](const Pending& p) { return p.id == id; });
}

void Approvals::deny_all(DecisionSource source) {
    // The queue is emptied before the sends run, so every request is removed even as the denials
    // go out.
    auto all = std::move(pending_);
    pending_.clear();
    for (auto& p : all)
        p.tx.send(Decision{false, source});
}

std::optional<std::size_t> Approvals::position(std::uint64_t id) const {
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const Pending& p) { return p.id == id; });
    if (it == pending_.end()) return std::nullopt;
    return std::size_t(it - pending_.begin());
}

Answering::Hold::~Hold() {
    // A moved-from Hold has a null `of_`, so each hold() is given back exactly once.
    if (of_) of_->changed(-1);
}

Answering::Hold Answering::hold() {
    changed(+1);
    return Hold(this);
}

std::size_t Answering::held() const {
    std::lock_guard lk(mu_);
    return held_;
}

void Answering::changed(int by) {
    {
        std::lock_guard lk(mu_);
        held_ = by > 0 ? held_ + 1 : held_ - 1;
        ++changes_;
    }
    cv_.notify_all();
}

bool Answering::wait_idle(Instant deadline, const std::function<void()>& sweep) {
    std::unique_lock lk(mu_);
    for (;;) {
        // `changes_` is recorded before the sweep, so a hold given back during the sweep counts as
        // a change and the wait below returns at once.
        const auto seen = changes_;
        // Without the lock: the sweep decides requests, and their handshakes give back holds.
        lk.unlock();
        sweep();
        lk.lock();
        if (held_ == 0) return true;
        // When the deadline passes, the result is a last look at `held_`.
        if (!cv_.wait_until(lk, deadline, [&] { return changes_ != seen; })) return held_ == 0;
    }
}

} // namespace quillmar_host::pairing
