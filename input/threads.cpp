/*
 * Thin system wrappers: a plain sleep, and a detached thread that names itself before running its
 * body. A std::system_error from starting the thread comes back as its message, and success as
 * nullopt.
 */
#include "input/threads.h"

#include <system_error>
#include <thread>

#include "base/sync/blocking.h"

namespace quillmar_input::threads {

void sleep_for(types::Duration d) {
    // libstdc++ resumes nanosleep after EINTR with the time that remains.
    std::this_thread::sleep_for(d);
}

std::optional<std::string> spawn_detached(std::string_view name, std::function<void()> body) {
    try {
        std::thread([name = std::string(name), body = std::move(body)] {
            quillmar_base::sync::set_thread_name(name);
            body();
        }).detach();
        return std::nullopt;
    } catch (const std::system_error& e) {
        return e.code().message();
    }
}

} // namespace quillmar_input::threads
