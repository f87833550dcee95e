// Desktop notifications, posted by AppleScript in a child process that is never waited for.
#pragma once

#include <string>
#include <string_view>

namespace quillmar_host::notify {

inline constexpr std::string_view OSASCRIPT = "/usr/bin/osascript";
// Characters of a notification body at most.
inline constexpr std::size_t MAX_BODY_CHARS = 200;

// The body as shown: C0 and C1 control characters and DEL dropped, cut after 200 characters.
std::string clean_body(std::string_view body);

// Posts a notification; returns at once and never fails (a child that cannot be started is logged
// at DEBUG and nothing is shown).
void notify(std::string_view title, std::string_view body);
// The same with another program in osascript's place; it receives the same arguments.
void notify_with(const std::string& program, std::string_view title, std::string_view body);

} // namespace quillmar_host::notify
