// Where the system programs and frameworks that the system services call live. Fixed on a Mac;
// tests point them at stand-ins of their own.
#pragma once

#include <string>

namespace quillmar_input::system::paths {

inline constexpr const char* PMSET = "/usr/bin/pmset";
inline constexpr const char* LOGIN_FRAMEWORK =
    "/System/Library/PrivateFrameworks/login.framework/Versions/Current/login";

struct SystemPaths {
    std::string pmset = PMSET;
    std::string login_framework = LOGIN_FRAMEWORK;
};

// The paths in force.
SystemPaths current();

// Replaces the paths for the life of the guard (tests).
class ScopedSystemPaths {
public:
    explicit ScopedSystemPaths(SystemPaths paths);
    ~ScopedSystemPaths();
    ScopedSystemPaths(const ScopedSystemPaths&) = delete;
    ScopedSystemPaths& operator=(const ScopedSystemPaths&) = delete;

private:
    SystemPaths previous_;
};

} // namespace quillmar_input::system::paths
