#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include "base/terminal.h"

namespace {

using quillmar_base::terminal::Access;
using quillmar_base::terminal::access;

// What a descriptor is to this process, which runs with no terminal of its own in the tests: a
// pipe or a terminal that is not its controlling one is its own to write to and set; a terminal
// whose other side closed (the window closed) is gone. The background is shown with a session
// of its own in the terminal view's tests.
TEST(TerminalAccess, WhatADescriptorIsToThisProcess) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    int leader = -1, follower = -1;
    ASSERT_EQ(::openpty(&leader, &follower, nullptr, nullptr, nullptr), 0);
    int closed = ::dup(pipe_fds[0]);
    ::close(closed);

    EXPECT_EQ(access(pipe_fds[1]), Access::Ours);
    EXPECT_EQ(access(follower), Access::Ours);
    EXPECT_EQ(access(closed), Access::Gone);
    EXPECT_EQ(access(-1), Access::Gone);
    ::close(leader);
    EXPECT_EQ(access(follower), Access::Gone);

    ::close(follower);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

} // namespace
