// `unlock-password`: the keychain item that remote unlock types at the login window.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/terminal.h"
#include "base/utf8.h"
#include "host/commands.h"
#include "input/system/keychain.h"
#include "platform/keychain.h"
#include "proto/secret.h"

namespace quillmar_host::commands {

namespace kc = quillmar_platform::keychain;
using error::IoError;
using quillmar_base::err;
using quillmar_input::error::InputError;
using quillmar_input::system::keychain::UNLOCK_ACCOUNT;
using quillmar_input::system::keychain::UNLOCK_SERVICE;
using quillmar_proto::SecretBuffer;

namespace {

// Closes the descriptor and puts the terminal's echo back on every path: while echo is off, a
// signal that ends the process would otherwise leave the person's terminal silent after the
// command is gone.
struct TerminalGuard {
    int fd = -1;
    bool restore = false;
    termios saved{};
    std::optional<quillmar_base::terminal::SignalRestore> on_signal;

    // Echo off until the guard goes; a signal that ends the process restores it too.
    bool silence() {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        on_signal.emplace(fd, saved, TCSAFLUSH);
        restore = true;
        return ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }

    ~TerminalGuard() {
        if (fd < 0) return;
        if (restore) ::tcsetattr(fd, TCSAFLUSH, &saved);
        on_signal.reset();
        ::close(fd);
    }
};

// Reads bytes from `fd` up to the first line feed (kept out) or the end of input.
HostResult<SecretBuffer> read_line(int fd) {
    SecretBuffer line(1024);
    std::size_t used = 0;
    for (;;) {
        char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(IoError::last_os_error());
        }
        if (n == 0) break;
        if (used == line.size()) {
            SecretBuffer bigger(line.size() * 2);
            std::copy_n(line.data(), used, bigger.data());
            line = std::move(bigger);
        }
        line.data()[used++] = static_cast<std::uint8_t>(c);
        if (c == '\n') break;
    }
    // Every carriage return and line feed at the end goes; spaces are part of the password.
    while (used > 0 && (line.data()[used - 1] == '\n' || line.data()[used - 1] == '\r'))
        --used;
    SecretBuffer password = SecretBuffer::copy_of(std::span<const std::uint8_t>(line.data(), used));
    return password;
}

HostResult<SecretBuffer> read_from_terminal() {
    TerminalGuard tty;
    tty.fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty.fd < 0) return err(IoError::last_os_error());
    constexpr std::string_view prompt = "Mac login password (stored in the Keychain): ";
    if (::write(tty.fd, prompt.data(), prompt.size()) != ssize_t(prompt.size()))
        return err(IoError::last_os_error());
    if (::tcgetattr(tty.fd, &tty.saved) != 0) return err(IoError::last_os_error());
    if (!tty.silence()) return err(IoError::last_os_error());
    return read_line(tty.fd);
}

HostResult<bool> set_password() {
    auto read = ::isatty(STDIN_FILENO) ? read_from_terminal() : read_line(STDIN_FILENO);
    if (!read) return err(std::move(read).error());
    SecretBuffer password = std::move(*read);
    if (!quillmar_base::utf8::is_valid(password.view()))
        return err(IoError::other("the password is not valid UTF-8"));
    if (password.empty()) return err(HostError::invalid("empty password"));
    auto& keychain = kc::user_keychain();
    auto status = keychain.add_generic_password(UNLOCK_SERVICE, UNLOCK_ACCOUNT, password.span());
    if (status == kc::DUPLICATE_ITEM)
        status = keychain.update_generic_password(UNLOCK_SERVICE, UNLOCK_ACCOUNT, password.span());
    if (status != kc::SUCCESS)
        return err(InputError::system(fmt::format("keychain write failed ({})", status)));
    std::fputs("Unlock password stored in the Keychain.\n", stdout);
    std::fflush(stdout);
    return false;
}

} // namespace

HostResult<bool> unlock_password(cli::UnlockCmd cmd) {
    switch (cmd) {
    case cli::UnlockCmd::Set:
        return set_password();
    case cli::UnlockCmd::Clear: {
        auto status = kc::user_keychain().delete_generic_password(UNLOCK_SERVICE, UNLOCK_ACCOUNT);
        if (status != kc::SUCCESS && status != kc::ITEM_NOT_FOUND)
            return err(InputError::system(fmt::format("keychain delete failed ({})", status)));
        std::fputs("Unlock password removed.\n", stdout);
        std::fflush(stdout);
        return false;
    }
    case cli::UnlockCmd::Status: {
        quillmar_input::system::keychain::KeychainPasswordStore store;
        auto found = store.get();
        if (!found) return err(std::move(found).error());
        bool set = found->has_value();
        found->reset(); // wipes the copy now
        std::fputs(set ? "unlock password: set\n" : "unlock password: not set\n", stdout);
        std::fflush(stdout);
        return false;
    }
    }
    return false;
}

void unlock_password_info() {
    quillmar_input::system::keychain::KeychainPasswordStore store;
    auto found = store.get();
    bool set = found && found->has_value();
    if (found) found->reset();
    std::fputs(set ? "[info] unlock password: set\n" : "[info] unlock password: not set\n", stdout);
    std::fflush(stdout);
}

} // namespace quillmar_host::commands
