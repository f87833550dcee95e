/*
 * Models the window server's view of shown windows and status items, all under one mutex. Each
 * shown window has a stacking stamp. front_to_back() sorts first by level and then by the most
 * recent stamp, and the window queries walk that list. Every call that changes state then calls
 * notify(). notify() bumps a change counter, wakes wait_for_change() and calls the subscribers
 * outside the lock.
 */
#include "platform/window_server.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

namespace quillmar_platform::appkit {

struct WindowServer::Impl {
    struct Entry {
        WindowInfo info;
        // Stacking stamp from next_order; within a level, larger is nearer the front. A value of 0
        // marks an entry that show() has just created.
        std::uint64_t order = 0;
    };
    mutable std::mutex mu;
    std::map<std::int64_t, StatusItemInfo> status_items;
    std::int64_t next_status_item = 1;
    mutable std::condition_variable cv;
    // Keyed by window number, so the map's own order is by number, not stacking.
    std::map<std::int64_t, Entry> shown;
    // Foreign windows and new_window_number() both draw from this counter, so their numbers never
    // collide.
    std::int64_t next_number = 1;
    std::uint64_t next_order = 1;
    std::uint64_t changes = 0;
    std::uint64_t next_subscriber = 1;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<std::function<void()>>>> subscribers;

    // The pointers refer into shown and stay valid only while mu is held. A window at level 3
    // sorts before one at level 0 whatever their stamps; within a level, the window raised last
    // comes first.
    std::vector<const Entry*> front_to_back() const {
        std::vector<const Entry*> out;
        for (const auto& [n, e] : shown)
            out.push_back(&e);
        std::sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) {
            if (a->info.level != b->info.level) return a->info.level > b->info.level;
            return a->order > b->order;
        });
        return out;
    }
};

WindowServer::WindowServer() : impl_(std::make_unique<Impl>()) {}
WindowServer::~WindowServer() = default;

std::vector<WindowInfo> WindowServer::windows() const {
    std::lock_guard lock(impl_->mu);
    std::vector<WindowInfo> out;
    for (const auto* e : impl_->front_to_back())
        out.push_back(e->info);
    return out;
}

std::vector<WindowInfo> WindowServer::capturable_windows() const {
    auto all = windows();
    // windows() takes the lock on its own, and the filtering happens on the returned copy, so
    // front-to-back order is kept.
    std::erase_if(all, [](const WindowInfo& w) { return w.sharing == SharingType::None; });
    return all;
}

std::optional<WindowInfo> WindowServer::window(std::int64_t number) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->shown.find(number);
    if (it == impl_->shown.end()) return std::nullopt;
    return it->second.info;
}

std::optional<WindowInfo> WindowServer::window_at(Point p) const {
    std::lock_guard lock(impl_->mu);
    // The first hit in front-to-back order is the topmost window containing the point.
    for (const auto* e : impl_->front_to_back())
        if (contains(e->info.frame, p)) return e->info;
    return std::nullopt;
}

bool WindowServer::fully_covered(std::int64_t number) const {
    std::lock_guard lock(impl_->mu);
    auto order = impl_->front_to_back();
    const Rect* target = nullptr;
    for (const auto* e : order) {
        if (e->info.number == number) {
            target = &e->info.frame;
            break;
        }
    }
    if (!target) return false;
    // Only windows in front of the target are checked, and only a single window spanning the whole
    // frame counts. Two windows each covering half leave the result false, and an unknown number
    // also gives false.
    for (const auto* e : order) {
        if (e->info.number == number) break;
        const Rect& f = e->info.frame;
        if (f.origin.x <= target->origin.x && f.origin.y <= target->origin.y &&
            f.origin.x + f.size.width >= target->origin.x + target->size.width &&
            max_y(f) >= max_y(*target))
            return true;
    }
    return false;
}

std::int64_t WindowServer::add_foreign_window(std::string title, Rect frame, std::int64_t level) {
    std::int64_t number;
    {
        std::lock_guard lock(impl_->mu);
        number = impl_->next_number++;
        WindowInfo info;
        info.number = number;
        info.owner_pid = 0;
        info.title = std::move(title);
        info.frame = frame;
        info.level = level;
        // A foreign window takes the next stacking stamp, so it appears in front within its level.
        impl_->shown[number] = {std::move(info), impl_->next_order++};
    }
    notify();
    return number;
}

void WindowServer::remove_window(std::int64_t number) {
    hide(number);
}

std::int64_t WindowServer::new_window_number() {
    std::lock_guard lock(impl_->mu);
    return impl_->next_number++;
}

void WindowServer::show(WindowInfo info, bool to_front) {
    {
        std::lock_guard lock(impl_->mu);
        // operator[] creates an entry with order 0 for a new number, so a window shown for the
        // first time always gets a stamp and comes to the front of its level. An existing window
        // keeps its place unless to_front is set.
        auto& e = impl_->shown[info.number];
        bool fresh = e.order == 0;
        e.info = std::move(info);
        if (to_front || fresh) e.order = impl_->next_order++;
    }
    notify();
}

void WindowServer::update(WindowInfo info) {
    {
        std::lock_guard lock(impl_->mu);
        auto it = impl_->shown.find(info.number);
        // Updating a window that is not shown does nothing and notifies no one; a shown window
        // keeps its stacking stamp.
        if (it == impl_->shown.end()) return;
        it->second.info = std::move(info);
    }
    notify();
}

void WindowServer::hide(std::int64_t number) {
    {
        std::lock_guard lock(impl_->mu);
        // Hiding an unknown number changes nothing, so no change is announced.
        if (!impl_->shown.erase(number)) return;
    }
    notify();
}

std::vector<StatusItemInfo> WindowServer::status_items() const {
    std::lock_guard lock(impl_->mu);
    std::vector<StatusItemInfo> out;
    for (const auto& [n, info] : impl_->status_items)
        out.push_back(info);
    return out;
}

void WindowServer::show_status_item(StatusItemInfo info) {
    {
        std::lock_guard lock(impl_->mu);
        impl_->status_items[info.number] = std::move(info);
    }
    notify();
}

void WindowServer::remove_status_item(std::int64_t number) {
    {
        std::lock_guard lock(impl_->mu);
        if (!impl_->status_items.erase(number)) return;
    }
    notify();
}

std::uint64_t WindowServer::changes() const {
    std::lock_guard lock(impl_->mu);
    return impl_->changes;
}

bool WindowServer::wait_for_change(std::uint64_t seen, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mu);
    // The predicate guards against spurious wakeups. The call returns false when limit passes with
    // changes still at or below seen.
    return impl_->cv.wait_for(lock, limit, [&] { return impl_->changes > seen; });
}

std::uint64_t WindowServer::subscribe(std::function<void()> on_change) {
    std::lock_guard lock(impl_->mu);
    auto id = impl_->next_subscriber++;
    impl_->subscribers.emplace_back(id,
                                    std::make_shared<std::function<void()>>(std::move(on_change)));
    return id;
}

void WindowServer::unsubscribe(std::uint64_t id) {
    std::lock_guard lock(impl_->mu);
    std::erase_if(impl_->subscribers, [id](const auto& s) { return s.first == id; });
}

void WindowServer::notify() {
    // Subscribers are copied as shared_ptrs under the lock and called after it is released. A
    // subscriber may therefore query or change the server, or unsubscribe, without deadlock; a
    // change it makes notifies again, recursively.
    std::vector<std::shared_ptr<std::function<void()>>> subs;
    {
        std::lock_guard lock(impl_->mu);
        ++impl_->changes;
        for (const auto& [id, s] : impl_->subscribers)
            subs.push_back(s);
    }
    impl_->cv.notify_all();
    for (const auto& s : subs)
        (*s)();
}

WindowServer& window_server() {
    // Never deleted, so no destructor runs at exit, and late calls still find the server.
    static WindowServer* server = new WindowServer; // lives to the end of the process
    return *server;
}

} // namespace quillmar_platform::appkit
