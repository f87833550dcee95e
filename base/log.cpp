/*
 * Holds one process-wide filter and list of capture sinks behind a mutex, parses filter text, and
 * writes each event as one line on standard error. Callers check enabled() and then call emit().
 * enabled() can reject an event from a cached atomic maximum level without locking. emit() applies
 * the full filter to the printed line, and hands every event to each live CaptureSink whatever the
 * filter says.
 */
#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace quillmar_base::log {

namespace {

// The most verbose level a directive lets through; "off" is Level{0}, below every level.
std::optional<Level> parse_level(std::string_view s) {
    // Matching ignores case, so "DEBUG" and "Debug" both give Level::Debug; any other word is
    // refused.
    std::string lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "off") return Level{0};
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// max_level and sink_count copy facts about the filter and the sink list so enabled() can decide
// some cases without mu; the filter and the vector themselves are only touched under mu.
struct Global {
    std::mutex mu;
    Filter filter = Filter::parse("info");
    std::atomic<int> max_level{static_cast<int>(Level::Info)};
    std::vector<CaptureSink*> sinks;
    std::atomic<int> sink_count{0};
};

Global& global() {
    static Global* g = new Global; // never destroyed: logging may run during static teardown
    return *g;
}

} // namespace

std::string_view to_string(Level level) {
    switch (level) {
    case Level::Error:
        return "ERROR";
    case Level::Warn:
        return "WARN";
    case Level::Info:
        return "INFO";
    case Level::Debug:
        return "DEBUG";
    case Level::Trace:
        return "TRACE";
    }
    return "?";
}

const std::string* Record::field(std::string_view key) const {
    for (const auto& [k, v] : fields)
        if (k == key) return &v;
    return nullptr;
}

Filter Filter::parse(std::string_view text) {
    Filter f;
    bool any = false;
    while (!text.empty()) {
        auto comma = text.find(',');
        // Each part is trimmed of spaces and tabs, and empty parts, as in "info,,debug", are
        // skipped; when there is no comma, substr takes the rest of the text.
        auto part = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        Directive d;
        if (eq == std::string_view::npos) {
            auto lv = parse_level(part);
            // One bad part throws away the whole text: "quillmar=debug,bogus" gives the plain
            // "info" default, not just the valid part.
            if (!lv) return parse("info");
            d = {"", *lv};
        } else {
            auto target = trim(part.substr(0, eq));
            auto lv = parse_level(trim(part.substr(eq + 1)));
            if (!lv || target.empty()) return parse("info");
            d = {std::string(target), *lv};
        }
        f.directives_.push_back(std::move(d));
        any = true;
    }
    if (!any) f.directives_.push_back({"", Level::Info});
    // Without a bare level, targets no directive names stay at the default.
    bool has_default = std::any_of(f.directives_.begin(), f.directives_.end(),
                                   [](const Directive& d) { return d.target.empty(); });
    if (!has_default) f.directives_.push_back({"", Level::Info});
    // max_ is the most verbose level of any directive; "quillmar=trace" gets an added info
    // default, so max_ is Trace.
    f.max_ = Level{0};
    for (const auto& d : f.directives_)
        f.max_ = std::max(f.max_, d.level);
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        // A plain prefix, not only at a "::" boundary: "quillmar" covers "quillmar_host::server".
        if (!target.starts_with(d.target)) continue;
        // Equal lengths go to the later directive, so "net=debug,net=warn" gives warn for "net".
        // The empty target matches every name.
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    // Lower enum values are less verbose, so an event passes when its level is at or below the
    // directive's; against "off" (0), nothing passes.
    return best && level <= best->level;
}

void set_filter(const Filter& filter) {
    auto& g = global();
    std::lock_guard lock(g.mu);
    g.filter = filter;
    // Written with the filter under mu; enabled() reads it without the lock only to reject events
    // more verbose than any directive allows.
    g.max_level.store(static_cast<int>(filter.max_level()), std::memory_order_relaxed);
}

void init_from_env() {
    const char* v = std::getenv("QUILLMAR_LOG");
    set_filter(Filter::parse(v ? v : "info"));
}

bool enabled(Level level, std::string_view target) {
    auto& g = global();
    // While any CaptureSink lives, every event counts as enabled, so emit() runs and the sinks see
    // it; the filter then decides only whether the line is printed.
    if (g.sink_count.load(std::memory_order_relaxed) > 0) return true;
    // With a maximum of Info, a Debug event (4 > 3) is rejected here without locking. Other cases
    // need the per-target check under mu.
    if (static_cast<int>(level) > g.max_level.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(g.mu);
    return g.filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    auto& g = global();
    bool print;
    {
        // Sinks are pushed to under the lock so that none can go away meanwhile.
        std::lock_guard lock(g.mu);
        print = g.filter.enabled(level, target);
        if (!g.sinks.empty()) {
            // The Record owns copies of target, message and fields, because the views passed in
            // may not outlive this call.
            Record r{level, std::string(target), std::string(message), {}};
            for (const auto& f : fields)
                r.fields.emplace_back(std::string(f.key), f.value);
            for (auto* s : g.sinks)
                s->push(r);
        }
    }
    // Formatting and writing happen after mu is released, so other threads' checks are not held up
    // by standard error.
    if (!print) return;

    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::system_clock::to_time_t(now);
    // Only the sub-second part is kept, because gmtime_r covers whole seconds; a time half a
    // second past a second prints .500000.
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line),
                   "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}: {}", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros,
                   to_string(level), target, message);
    for (const auto& f : fields) {
        // Empty values and values containing a space, quote or equals sign go through fmt's debug
        // format, which quotes and escapes them, so a b prints as k="a b" and the line still
        // splits into key=value pairs.
        bool quote = f.value.empty() || f.value.find_first_of(" \"=") != std::string::npos;
        if (quote)
            fmt::format_to(std::back_inserter(line), " {}={:?}", f.key, f.value);
        else
            fmt::format_to(std::back_inserter(line), " {}={}", f.key, f.value);
    }
    line.push_back('\n');
    // POSIX stdio locks the stream for each call, so a line written by one fwrite is not
    // interleaved with another thread's line.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

CaptureSink::CaptureSink() {
    auto& g = global();
    std::lock_guard lock(g.mu);
    g.sinks.push_back(this);
    // The sink is added under mu, so emit() sees it either fully or not at all; the destructor
    // removes it under the same lock, after which no push reaches it.
    g.sink_count.fetch_add(1);
}

CaptureSink::~CaptureSink() {
    auto& g = global();
    std::lock_guard lock(g.mu);
    g.sinks.erase(std::remove(g.sinks.begin(), g.sinks.end(), this), g.sinks.end());
    g.sink_count.fetch_sub(1);
}

void CaptureSink::push(Record r) {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(r));
}

std::vector<Record> CaptureSink::records() const {
    std::lock_guard lock(mu_);
    return records_;
}

std::vector<Record> CaptureSink::find(std::string_view message, std::string_view target) const {
    std::lock_guard lock(mu_);
    std::vector<Record> out;
    for (const auto& r : records_)
        if (r.message == message && r.target.starts_with(target)) out.push_back(r);
    return out;
}

void CaptureSink::clear() {
    std::lock_guard lock(mu_);
    records_.clear();
}

} // namespace quillmar_base::log
