// Pieces the host's tests share around the state: saves made to fail, and the reasons waiting in
// a bye queue.
#pragma once

#include <filesystem>
#include <vector>

#include "host/fsutil.h"
#include "host/state/sessions.h"

namespace quillmar_host::test_support {

// A save that fails before the rename, leaving the old file: the temporary name is taken by a
// directory that cannot be removed.
inline void block_saves(const std::filesystem::path& file) {
    std::filesystem::create_directories(fsutil::temp_path_for(file) / "x");
}
inline void unblock_saves(const std::filesystem::path& file) {
    std::filesystem::remove_all(fsutil::temp_path_for(file));
}

// The reasons queued for a session so far.
inline std::vector<quillmar_proto::messages::common::ByeReason>
drain(state::sessions::ByeReceiver& rx) {
    std::vector<quillmar_proto::messages::common::ByeReason> out;
    while (auto r = rx.try_recv())
        out.push_back(*r);
    return out;
}

} // namespace quillmar_host::test_support
