#include "host/notify.h"

#include "base/log.h"
#include "base/utf8.h"
#include "platform/process.h"
#include "proto/validate.h"

namespace quillmar_host::notify {

namespace {

constexpr const char* TARGET = "quillmar_host::notify";

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

} // namespace

std::string clean_body(std::string_view body) {
    namespace utf8 = quillmar_base::utf8;
    std::string out;
    std::size_t kept = 0;
    utf8::for_each(body, [&](char32_t c) {
        if (is_control(c)) return true;
        utf8::append(out, c);
        return ++kept < MAX_BODY_CHARS;
    });
    return out;
}

void notify_with(const std::string& program, std::string_view title, std::string_view body) {
    namespace process = quillmar_platform::process;
    // Title and body travel only as arguments of the script, never inside its text, so nothing
    // in them needs quoting.
    process::Command cmd;
    cmd.program = program;
    cmd.args = {"-e",
                "on run argv",
                "-e",
                "display notification (item 2 of argv) with title (item 1 of argv)",
                "-e",
                "end run",
                quillmar_proto::validate::display_safe_name(title),
                clean_body(body)};
    cmd.in = process::Stdio::Null;
    cmd.out = process::Stdio::Null;
    cmd.err = process::Stdio::Null;
    // The child is not waited for here; dropping it hands it to the background reaper.
    auto child = process::spawn(cmd);
    if (!child) QLOG_DEBUG(TARGET, "notification failed", {"error", child.error().message()});
}

void notify(std::string_view title, std::string_view body) {
    notify_with(std::string(OSASCRIPT), title, body);
}

} // namespace quillmar_host::notify
