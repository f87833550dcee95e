/*
 * Declares the program's version string as a compile-time constant for every includer.
 */
#pragma once

namespace quillmar_host {
inline constexpr const char* VERSION = "0.1.0";
}
