// The three user switches kept in settings.json.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "host/error.h"

namespace quillmar_host::settings {

// Each switch is unset, false or true. Unset means: tailnet-only derived from the addresses,
// keep awake on, keep awake on battery off.
struct Settings {
    std::optional<bool> tailnet_only;
    std::optional<bool> keep_awake;
    std::optional<bool> keep_awake_on_battery;

    // The settings in the file; all unset when it is missing (silently) or unreadable or
    // malformed (with a WARN). Never fails.
    static Settings load(const std::filesystem::path& path);
    // Writes the file through write_private.
    HostResult<void> save(const std::filesystem::path& path) const;

    // The text save writes: pretty-printed, "tailnetOnly" always, the others only when set, no
    // line feed at the end.
    std::string to_json() const;

    friend bool operator==(const Settings&, const Settings&) = default;
};

} // namespace quillmar_host::settings
