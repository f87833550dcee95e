// The context of an authenticated session: made by the handshake when it registers the session,
// then moved into the session loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/ip.h"
#include "host/state/sessions.h"
#include "proto/crypto.h"
#include "proto/messages/common.h"

namespace quillmar_host::session {

// The connection's addresses; the stream runtime binds its socket to the local one.
struct SessionConn {
    quillmar_base::IpAddr peer;
    quillmar_base::IpAddr local;
    std::uint32_t local_scope_id = 0;
};

struct Authed {
    // The paired device's key; unlock requests are verified with it. None: every unlock is
    // refused.
    std::optional<quillmar_proto::crypto::DeviceKey> device_key;
    std::string session; // the session id, its key in the registry
    std::string device_id;
    std::string device_name;
    // Shared with the registry entry, which replaces it when the device's permissions change.
    state::sessions::SharedPerms perms;
    // Kick, revoke, tailnet-only changes and shutdown arrive here.
    state::sessions::ByeReceiver bye;
    SessionConn conn;

    bool has(quillmar_proto::messages::common::Perm p) const { return perms && perms->contains(p); }
};

} // namespace quillmar_host::session
