// Structured logging: events with a level, a target (the module path), a message and named
// fields, written as text on standard error. The filter comes from QUILLMAR_LOG.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quillmar_base::log {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

std::string_view to_string(Level level);

// One named field of an event; the value is kept as display text.
struct Field {
    std::string_view key;
    std::string value;

    Field(std::string_view k, std::string_view v) : key(k), value(v) {}
    Field(std::string_view k, const std::string& v) : key(k), value(v) {}
    Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
    Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
    template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) Field(std::string_view k, T v)
        : key(k), value(fmt::to_string(v)) {}
    // Anything else that libfmt can format (addresses, errors with a formatter, ...).
    template <class T>
    requires(!std::is_arithmetic_v<T> && !std::is_convertible_v<T, std::string_view> &&
             fmt::is_formattable<T>::value) Field(std::string_view k, const T& v)
        : key(k), value(fmt::format("{}", v)) {}
};

struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of a field, or nullptr.
    const std::string* field(std::string_view key) const;
};

// The filter: directives "level" or "target=level", comma-separated; "off" is a level too. A
// target matches every target beginning with it ("quillmar" too); the longest match wins.
class Filter {
public:
    // An empty or invalid text gives the default, "info" for everything.
    static Filter parse(std::string_view directives);
    bool enabled(Level level, std::string_view target) const;
    Level max_level() const { return max_; } // Level{0} when every directive is "off"

private:
    struct Directive {
        std::string target; // empty: every target
        Level level;        // Level{0}: "off"
    };
    std::vector<Directive> directives_;
    Level max_ = Level::Info;
};

// Sets the process filter from QUILLMAR_LOG ("info" when absent or invalid).
void init_from_env();
void set_filter(const Filter& filter);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Records every event while it lives, whatever the filter says; for tests.
class CaptureSink {
public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<Record> records() const;
    // The records whose message equals `message` (and whose target starts with `target`).
    std::vector<Record> find(std::string_view message, std::string_view target = {}) const;
    bool contains(std::string_view message, std::string_view target = {}) const {
        return !find(message, target).empty();
    }
    void clear();

private:
    friend void emit(Level, std::string_view, std::string_view, std::initializer_list<Field>);
    void push(Record r);
    mutable std::mutex mu_;
    std::vector<Record> records_;
};

} // namespace quillmar_base::log

#define QLOG(level, target, message, ...)                                                          \
    do {                                                                                           \
        if (::quillmar_base::log::enabled(level, target))                                          \
            ::quillmar_base::log::emit(level, target, message, {__VA_ARGS__});                     \
    } while (0)
#define QLOG_ERROR(target, message, ...)                                                           \
    QLOG(::quillmar_base::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_WARN(target, message, ...)                                                            \
    QLOG(::quillmar_base::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_INFO(target, message, ...)                                                            \
    QLOG(::quillmar_base::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_DEBUG(target, message, ...)                                                           \
    QLOG(::quillmar_base::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_TRACE(target, message, ...)                                                           \
    QLOG(::quillmar_base::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
