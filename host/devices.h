// The paired devices and their file, devices.json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/error.h"
#include "proto/messages/common.h"

namespace quillmar_host::devices {

using quillmar_proto::messages::common::Perm;
using quillmar_proto::messages::common::PermSet;

inline constexpr std::size_t MAX_DEVICES = 64;

struct Device {
    std::string id;   // version-4 UUID, lower-case
    std::string name; // display-safe
    std::string os;
    std::string public_key; // Ed25519, base64url as the device sent it
    PermSet perms;
    std::int64_t paired_at = 0;            // unix seconds
    std::optional<std::int64_t> last_seen; // unix seconds of the last authentication

    // The device as a generic JSON object (keys in ascending order when written).
    nlohmann::json serialize() const;
    Device clone() const { return *this; }

    friend bool operator==(const Device&, const Device&) = default;
};

// The names of a permission set, in set order.
std::vector<std::string> perm_names(PermSet perms);

// The text of devices.json for these devices: pretty-printed, "version" 1, no line feed at the end.
std::string to_json(std::span<const Device> devices);

// The store has no lock of its own: its owner serialises the calls. Every change is saved at once.
class DeviceStore {
public:
    // An empty store for `path`.
    explicit DeviceStore(std::filesystem::path path) : path_(std::move(path)) {}

    // The devices in the file, in file order; empty when there is no file. Io when it cannot be
    // read, Json when it is malformed.
    static HostResult<DeviceStore> load(const std::filesystem::path& path);

    HostResult<void> save() const;

    // Replaces every device with the same public key; Invalid "too many paired devices" when 64
    // remain. A failed save is returned and the device stays in the list.
    HostResult<void> add(Device device);
    // Sets the last-seen time and saves; a failed save is logged, not returned.
    void touch(std::string_view id, std::int64_t now);
    // The removed device, or nothing for an unknown id. A failed save is returned and the store
    // stays as it was.
    HostResult<std::optional<Device>> revoke(std::string_view id);
    // Adds, then removes, and returns a copy of the changed device; NotFound "device {id}" for an
    // unknown id. A failed save is returned and the store stays as it was.
    HostResult<Device> set_perms(std::string_view id, std::span<const Perm> add,
                                 std::span<const Perm> remove);

    const std::filesystem::path& path() const { return path_; }
    const std::vector<Device>& devices() const { return devices_; }
    // The first device with this id.
    const Device* find(std::string_view id) const;

private:
    std::filesystem::path path_;
    std::vector<Device> devices_;
};

// "view", "control", "clipboard", "power" or "unlock", exactly; Invalid "unknown permission `{}`".
HostResult<Perm> parse_perm(std::string_view text);

// "+name" adds, "-name" removes, a name without a sign adds. Both lists keep the input order.
HostResult<std::pair<std::vector<Perm>, std::vector<Perm>>>
parse_perm_changes(std::span<const std::string> changes);

} // namespace quillmar_host::devices
