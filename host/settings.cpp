/*
 * Reads and writes the settings file as a JSON object with three optional booleans. load handles a
 * read error and a parse error the same way: it logs a warning and returns all switches unset. A
 * successful read that finds no file returns unset switches with no log.
 */
#include "host/settings.h"

#include "base/log.h"
#include "host/fsutil.h"
#include "proto/json.h"

namespace quillmar_host::settings {

namespace json = quillmar_proto::json;

namespace {

constexpr const char* TARGET = "quillmar_host::settings";
constexpr std::string_view UNREADABLE = "settings.json unreadable, using defaults";

// An absent key stays unset. An error from any member read ends the whole parse, so one bad value
// discards the others.
quillmar_base::Result<Settings, json::Error> parse(std::string_view text) {
    auto doc = QM_TRY(json::parse(text));
    auto obj = QM_TRY(doc.root().as_object("struct Settings"));
    Settings s;
    s.tailnet_only = QM_TRY(obj.optional<bool>("tailnetOnly"));
    s.keep_awake = QM_TRY(obj.optional<bool>("keepAwake"));
    s.keep_awake_on_battery = QM_TRY(obj.optional<bool>("keepAwakeOnBattery"));
    return s;
}

} // namespace

Settings Settings::load(const std::filesystem::path& path) {
    auto bytes = fsutil::read_file(path);
    if (!bytes) {
        QLOG_WARN(TARGET, UNREADABLE, {"error", bytes.error().to_string()});
        return {};
    }
    // The read succeeded but there was no file: defaults are returned without a warning.
    if (!*bytes) return {};
    const auto& b = **bytes;
    // The bytes are viewed as text in place, with no copy before parsing.
    auto parsed = parse(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    if (!parsed) {
        QLOG_WARN(TARGET, UNREADABLE, {"error", json::to_string(parsed.error())});
        return {};
    }
    return *parsed;
}

std::string Settings::to_json() const {
    std::string out;
    json::Writer w(out, json::Style::Pretty);
    w.begin_object();
    w.member("tailnetOnly", tailnet_only);
    w.optional_member("keepAwake", keep_awake);
    w.optional_member("keepAwakeOnBattery", keep_awake_on_battery);
    w.end_object();
    return out;
}

HostResult<void> Settings::save(const std::filesystem::path& path) const {
    return fsutil::write_private(path, to_json());
}

} // namespace quillmar_host::settings
