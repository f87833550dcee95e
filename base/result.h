// Result<T, E>: a value or an error, shaped like std::expected (which g++ 12 lacks).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillmar_base {

// The error side of a Result, so that a Result<E, E> stays unambiguous.
template <class E> struct Err { E error; };

// Wraps the error so a Result constructor can tell it apart from a value. The type is decayed, so
// err("bad") gives Err<const char*>, which fits any E that can be built from const char*.
template <class E> Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

namespace detail {
// Every access to the wrong side comes here: a message on stderr, then abort. The process stops
// before std::get could throw.
[[noreturn]] inline void bad_result_access(const char* what) {
    std::fprintf(stderr, "quillmar: Result accessed as %s\n", what);
    std::abort();
}
} // namespace detail

// Alternative 0 is the value and 1 is the error, chosen by index rather than by type, so T and E
// may be the same type.
template <class T, class E> class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // Result and Err<E> are kept out of this constructor, so copies and errors use their own
    // constructors; anything else T can be built from becomes a value, such as a string literal
    // for Result<std::string, E>.
    template <class U = T>
    requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Result>)&&(
        !std::is_same_v<std::remove_cvref_t<U>, Err<E>>)Result(U&& v)
        : v_(std::in_place_index<0>, std::forward<U>(v)) {}

    // Takes Err by value and moves its payload into the error alternative; any Err<G> whose G can
    // build E is accepted.
    template <class G>
    requires std::is_constructible_v<E, G&&> Result(Err<G> e)
        : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & {
        check_value();
        return std::get<0>(v_);
    }
    const T& value() const& {
        check_value();
        return std::get<0>(v_);
    }
    // By value, so that `for (auto& x : *f())` keeps what it loops over alive.
    T value() && {
        check_value();
        // Moves the value out; the Result is left holding a moved-from T.
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & {
        check_error();
        return std::get<1>(v_);
    }
    const E& error() const& {
        check_error();
        return std::get<1>(v_);
    }
    E error() && {
        check_error();
        return std::get<1>(std::move(v_));
    }

    template <class U> T value_or(U&& fallback) const& {
        // Never aborts: an error Result returns the fallback converted to T, so Result<int, E>
        // holding an error gives 0 from value_or(0).
        return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U> T value_or(U&& fallback) && {
        return has_value() ? std::get<0>(std::move(v_)) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    void check_value() const {
        if (!has_value()) detail::bad_result_access("a value while holding an error");
    }
    void check_error() const {
        if (has_value()) detail::bad_result_access("an error while holding a value");
    }
    std::variant<T, E> v_;
};

template <class E> class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // Default construction means success; only an Err makes an error, and has_value() is just the
    // absence of a stored E.
    Result() = default;
    template <class G>
    requires std::is_constructible_v<E, G&&> Result(Err<G> e)
        : err_(std::in_place, std::move(e.error)) {}

    bool has_value() const noexcept { return !err_; }
    explicit operator bool() const noexcept { return !err_; }
    // Returns nothing and only aborts when an error is held, matching the checked access of the
    // general template.
    void value() const {
        if (err_) detail::bad_result_access("a value while holding an error");
    }
    E& error() & {
        check_error();
        return *err_;
    }
    const E& error() const& {
        check_error();
        return *err_;
    }
    E error() && {
        check_error();
        return std::move(*err_);
    }

private:
    void check_error() const {
        if (!err_) detail::bad_result_access("an error while holding a value");
    }
    std::optional<E> err_;
};

} // namespace quillmar_base

// QM_TRY(expr): the value of a Result, or return its error from the enclosing function.
// QM_CO_TRY is the same for coroutines.
#define QM_TRY(...)                                                                                \
    ({                                                                                             \
        auto&& qm_try_r_ = (__VA_ARGS__);                                                          \
        if (!qm_try_r_) return ::quillmar_base::err(std::move(qm_try_r_).error());                 \
        std::move(qm_try_r_).value();                                                              \
    })
// Returns early like QM_TRY but with co_return, so it works only in a coroutine whose return type
// accepts an Err. Both macros rely on the GNU statement-expression extension and move out of the
// given Result, so a named Result passed in is left moved-from.
#define QM_CO_TRY(...)                                                                             \
    ({                                                                                             \
        auto&& qm_try_r_ = (__VA_ARGS__);                                                          \
        if (!qm_try_r_) co_return ::quillmar_base::err(std::move(qm_try_r_).error());              \
        std::move(qm_try_r_).value();                                                              \
    })
