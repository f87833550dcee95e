// Where the host keeps its files, derived from the user's home directory.
#pragma once

#include <filesystem>

#include "host/error.h"

namespace quillmar_host::paths {

struct Paths {
    std::filesystem::path data_dir; // HOME/Library/Application Support/Quillmar
    std::filesystem::path log_dir;  // HOME/Library/Logs/Quillmar

    // Reads HOME; fails with Invalid "HOME is not set" when it is unset or empty. Touches nothing.
    static error::HostResult<Paths> from_env();
    static Paths under_home(const std::filesystem::path& home);

    std::filesystem::path settings_file() const { return data_dir / "settings.json"; }
    std::filesystem::path devices_file() const { return data_dir / "devices.json"; }
    std::filesystem::path cert_file() const { return data_dir / "tls-cert.der"; }
    std::filesystem::path control_socket() const { return data_dir / "control.sock"; }
    std::filesystem::path audit_file() const { return log_dir / "audit.log"; }

    friend bool operator==(const Paths&, const Paths&) = default;
};

} // namespace quillmar_host::paths
