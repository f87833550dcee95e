/*
 * Implements the runtime as one process-wide Registry guarded by a single mutex. A class is made
 * by allocate_class_pair, given methods by add_method and made visible to get_class by
 * register_class_pair. Method lookup walks the superclass chain under that mutex, and send calls
 * the Imp it found after the lock is released. The registry and the classes are allocated with new
 * and never deleted.
 */
#include "platform/objc.h"

#include <map>
#include <mutex>
#include <vector>

namespace quillmar_platform::objc {

namespace {

// Classes are never freed, as in the real runtime: objects keep raw pointers to them.
struct Registry {
    std::mutex mu;
    // Holds every allocated class, registered or not, so a name can be taken only once.
    std::map<std::string, Class*, std::less<>> by_name;
    // Maps each allocated class to whether register_class_pair has run for it.
    std::map<const Class*, bool> registered;
};

Registry& registry() {
    // Never deleted, so the registry stays usable while other statics are destroyed.
    static Registry* r = new Registry;
    return *r;
}

} // namespace

struct Class::Methods {
    std::map<std::string, Imp, std::less<>> table;
};

Class::Class(std::string name, Class* super)
    : name_(std::move(name)), super_(super), methods_(std::make_shared<Methods>()) {}

bool Class::registered() const {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.registered.find(this);
    // A class missing from the map reads as unregistered.
    return it != r.registered.end() && it->second;
}

bool Class::is_subclass_of(const Class* ancestor) const {
    for (const Class* c = this; c; c = c->super_)
        if (c == ancestor) return true;
    return false;
}

// The lock is needed because add_method may change a table while another thread searches it.
const Imp* Class::find_method(std::string_view selector) const {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (const Class* c = this; c; c = c->super_) {
        auto it = c->methods_->table.find(selector);
        if (it != c->methods_->table.end()) return &it->second;
    }
    return nullptr;
}

Class* get_class(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.by_name.find(name);
    // Classes that are allocated but not yet registered are hidden from lookup.
    if (it == r.by_name.end() || !r.registered[it->second]) return nullptr;
    return it->second;
}

Class* allocate_class_pair(Class* superclass, std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // Empty names are refused, and so is any name already allocated, whether registered or not.
    if (name.empty() || r.by_name.count(name)) return nullptr;
    auto* cls = new Class(std::string(name), superclass);
    r.by_name.emplace(std::string(name), cls);
    r.registered[cls] = false;
    return cls;
}

bool add_method(Class* cls, std::string_view selector, Imp imp) {
    if (!cls || !imp) return false;
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // emplace keeps an existing entry, so a selector the class defines itself cannot be replaced,
    // while one inherited from a superclass is overridden. Methods may still be added after
    // registration.
    return cls->methods_->table.emplace(std::string(selector), std::move(imp)).second;
}

void register_class_pair(Class* cls) {
    if (!cls) return;
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.registered[cls] = true;
}

std::optional<std::intptr_t> send(Object& receiver, std::string_view selector, Object* arg) {
    if (!receiver.isa()) return std::nullopt;
    const Imp* imp = receiver.isa()->find_method(selector);
    // A receiver without a class, or a selector no class in the chain defines, gives no value
    // rather than 0.
    if (!imp) return std::nullopt;
    // Methods are never removed, so the pointer stays valid after the lookup's lock.
    return (*imp)(receiver, arg);
}

} // namespace quillmar_platform::objc
