/*
 * Backs the CoreGraphics interface with a synthetic event whose Unicode text is zeroed whenever it
 * is replaced or destroyed. A process-wide atomic pointer picks the service the free functions
 * call. ScopedService swaps that pointer and restores the previous one, and the virtual desktop
 * serves while none is installed.
 */
#include "platform/coregraphics.h"

#include <algorithm>
#include <atomic>

#include <sodium.h>

#include "platform/virtual_desktop.h"

namespace quillmar_platform::coregraphics {

namespace {

std::atomic<Service*> g_installed{nullptr};

} // namespace

bool is_mouse_type(EventType type) {
    switch (type) {
    case EventType::LeftMouseDown:
    case EventType::LeftMouseUp:
    case EventType::RightMouseDown:
    case EventType::RightMouseUp:
    case EventType::MouseMoved:
    case EventType::LeftMouseDragged:
    case EventType::RightMouseDragged:
    case EventType::OtherMouseDown:
    case EventType::OtherMouseUp:
    case EventType::OtherMouseDragged:
        return true;
    default:
        return false;
    }
}

// ---- Event ----

Event::Event(EventType type, Point location) : type_(type), location_(location) {}

Event::Event(const Event& other) = default;

// The self-check matters because wipe_unicode would otherwise zero the very text about to be
// copied.
Event& Event::operator=(const Event& other) {
    if (this != &other) {
        wipe_unicode();
        type_ = other.type_;
        location_ = other.location_;
        flags_ = other.flags_;
        fields_ = other.fields_;
        unicode_ = other.unicode_;
        unicode_len_ = other.unicode_len_;
    }
    return *this;
}

Event::~Event() {
    wipe_unicode();
}

void Event::wipe_unicode() {
    // Zeroes the whole buffer, not just unicode_len_ units, in a way the compiler does not drop as
    // a dead store.
    sodium_memzero(unicode_.data(), sizeof unicode_);
    unicode_len_ = 0;
}

void Event::set_unicode_string(std::span<const char16_t> units) {
    wipe_unicode();
    // Wiping first clears units a longer earlier string left behind; a 25-unit string keeps its
    // first 20.
    unicode_len_ = std::min(units.size(), MAX_UNICODE_UNITS);
    std::copy_n(units.begin(), unicode_len_, unicode_.begin());
}

// ---- the installed service ----

Service& service() {
    Service* s = g_installed.load(std::memory_order_acquire);
    return s ? *s : virtual_desktop();
}

// exchange hands back the service in place before, so nested scopes restore in reverse order,
// ending at null.
ScopedService::ScopedService(Service& replacement)
    : previous_(g_installed.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedService::~ScopedService() {
    g_installed.store(previous_, std::memory_order_release);
}

} // namespace quillmar_platform::coregraphics
