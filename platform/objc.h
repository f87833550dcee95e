// The object runtime, as far as the host uses it: classes looked up by name, new classes defined
// at run time as subclasses of existing ones, methods added to them, and messages sent to objects
// and answered by the first class up the chain that defines the selector.
//
// On this machine the runtime is a process-wide registry of named classes. The AppKit model
// registers its own classes (NSObject, NSView, NSButton, ...) with their built-in methods here, so
// a class defined at run time overrides them exactly as it would on the Mac.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar_platform::objc {

class Object;
class Class;

// Every method of the model takes at most one object argument (a sender, an event) and answers
// an integer: a BOOL for the predicates, 0 for methods without a result.
using Imp = std::function<std::intptr_t(Object& self, Object* arg)>;

inline constexpr std::intptr_t YES = 1;
inline constexpr std::intptr_t NO = 0;

class Class {
public:
    const std::string& name() const { return name_; }
    const Class* superclass() const { return super_; }
    bool registered() const;
    // Whether this class is `ancestor` or lies below it.
    bool is_subclass_of(const Class* ancestor) const;
    // The method for a selector, from this class or the nearest superclass that defines it.
    const Imp* find_method(std::string_view selector) const;

private:
    friend Class* allocate_class_pair(Class*, std::string_view);
    friend bool add_method(Class*, std::string_view, Imp);
    friend void register_class_pair(Class*);
    struct Methods;
    Class(std::string name, Class* super);

    std::string name_;
    Class* super_;
    std::shared_ptr<Methods> methods_;
};

// The registered class of that name, or null.
Class* get_class(std::string_view name);
// Starts a new class below `superclass` (null: a root class). Null when a class of that name is
// registered or being defined already.
Class* allocate_class_pair(Class* superclass, std::string_view name);
// false when the class already defines the selector itself.
bool add_method(Class* cls, std::string_view selector, Imp imp);
// Makes the class usable and visible to get_class.
void register_class_pair(Class* cls);

// The root of every object of the model. Its class may be any registered class at or below the
// class the C++ type stands for (a button may be an instance of a subclass of NSButton).
class Object : public std::enable_shared_from_this<Object> {
public:
    explicit Object(const Class* cls) : isa_(cls) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const Class* isa() const { return isa_; }
    bool responds_to(std::string_view selector) const {
        return isa_ && isa_->find_method(selector) != nullptr;
    }

private:
    const Class* isa_;
};

// Sends a message; none when no class up the chain answers the selector.
std::optional<std::intptr_t> send(Object& receiver, std::string_view selector,
                                  Object* arg = nullptr);

} // namespace quillmar_platform::objc
