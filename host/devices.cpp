/*
 * Keeps the paired devices in memory and mirrors them to a JSON file. load reads the file through
 * read_file, read_device and read_perms, which report json errors that load wraps as HostError; a
 * missing file gives an empty store. Writes go through to_json and fsutil::write_private. add and
 * touch change the list and then save, while revoke and set_perms write a new list first and
 * replace the in-memory list only if that write succeeds.
 */
#include "host/devices.h"

#include "base/log.h"
#include "host/fsutil.h"
#include "proto/json.h"

namespace quillmar_host::devices {

namespace json = quillmar_proto::json;
namespace common = quillmar_proto::messages::common;
using error::HostError;
using quillmar_base::err;

namespace {

constexpr const char* TARGET = "quillmar_host::devices";

using JsonResult = quillmar_base::Result<std::vector<Device>, json::Error>;

// Each entry must be a string naming a known permission; the first unknown name fails the whole
// set, and the error is placed at that entry.
quillmar_base::Result<PermSet, json::Error> read_perms(json::Value v) {
    PermSet set;
    for (json::Value name : QM_TRY(v.as_array())) {
        auto text = QM_TRY(name.as_str());
        auto perm = common::parse_perm_name(text);
        if (!perm)
            return err(name.error(fmt::format("unknown variant `{}`, expected one of `view`, "
                                              "`control`, `clipboard`, `power`, `unlock`",
                                              json::excerpt(text))));
        set.insert(*perm);
    }
    return set;
}

quillmar_base::Result<Device, json::Error> read_device(json::Value v) {
    auto obj = QM_TRY(v.as_object("struct Device"));
    Device d;
    d.id = QM_TRY(obj.required<std::string>("id"));
    d.name = QM_TRY(obj.required<std::string>("name"));
    d.os = QM_TRY(obj.required<std::string>("os"));
    d.public_key = QM_TRY(obj.required<std::string>("publicKey"));
    // perms is read through find rather than required<> because read_perms parses it, so a missing
    // key is reported through obj.missing here.
    auto perms = QM_TRY(obj.find("perms"));
    if (!perms) return err(obj.missing("perms"));
    d.perms = QM_TRY(read_perms(*perms));
    d.paired_at = QM_TRY(obj.required<std::int64_t>("pairedAt"));
    d.last_seen = QM_TRY(obj.optional<std::int64_t>("lastSeen"));
    return d;
}

JsonResult read_file(std::string_view text) {
    auto doc = QM_TRY(json::parse(text));
    auto obj = QM_TRY(doc.root().as_object("struct DevicesFile"));
    // The version is read (and must be a u32) but not checked.
    (void)QM_TRY(obj.defaulted<std::uint32_t>("version", 0));
    std::vector<Device> out;
    auto list = QM_TRY(obj.find("devices"));
    // A file without a "devices" key loads as an empty list, but a "devices" value that is not an
    // array fails.
    if (!list) return out;
    // One malformed device fails the whole file, so nothing is partly loaded.
    for (json::Value v : QM_TRY(list->as_array()))
        out.push_back(QM_TRY(read_device(v)));
    return out;
}

HostResult<void> write_devices(const std::filesystem::path& path, std::span<const Device> devices) {
    return fsutil::write_private(path, to_json(devices));
}

} // namespace

nlohmann::json Device::serialize() const {
    nlohmann::json j = nlohmann::json::object();
    j["id"] = id;
    j["name"] = name;
    j["os"] = os;
    j["publicKey"] = public_key;
    j["perms"] = perm_names(perms);
    j["pairedAt"] = paired_at;
    // An unset last_seen is written as null rather than left out, so the key is always present.
    j["lastSeen"] = last_seen ? nlohmann::json(*last_seen) : nlohmann::json(nullptr);
    return j;
}

std::vector<std::string> perm_names(PermSet perms) {
    std::vector<std::string> out;
    perms.for_each([&](Perm p) { out.emplace_back(common::wire_name(p)); });
    return out;
}

std::string to_json(std::span<const Device> devices) {
    std::string out;
    json::Writer w(out, json::Style::Pretty);
    w.begin_object();
    // The version written is always 1, and read_file does not compare it, so any u32 version loads
    // the same way.
    w.member("version", std::uint32_t(1));
    w.key("devices").begin_array();
    for (const auto& d : devices) {
        w.begin_object();
        w.member("id", d.id);
        w.member("name", d.name);
        w.member("os", d.os);
        w.member("publicKey", d.public_key);
        w.key("perms").begin_array();
        d.perms.for_each([&](Perm p) { w.value(common::wire_name(p)); });
        w.end_array();
        w.member("pairedAt", d.paired_at);
        w.member("lastSeen", d.last_seen);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

HostResult<DeviceStore> DeviceStore::load(const std::filesystem::path& path) {
    DeviceStore store(path);
    auto bytes = QM_TRY(fsutil::read_file(path));
    // When there are no bytes there is no file: the store starts empty at this path and nothing is
    // written until the first change.
    if (!bytes) return store;
    auto parsed =
        read_file(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!parsed) return err(HostError(std::move(parsed).error()));
    store.devices_ = std::move(*parsed);
    return store;
}

HostResult<void> DeviceStore::save() const {
    return write_devices(path_, devices_);
}

const Device* DeviceStore::find(std::string_view id) const {
    for (const auto& d : devices_)
        if (d.id == id) return &d;
    return nullptr;
}

HostResult<void> DeviceStore::add(Device device) {
    // Duplicates are dropped before the size check, so re-pairing a known key still fits: with 64
    // devices and a repeated key, the list drops to 63 and the new entry is added.
    std::erase_if(devices_, [&](const Device& d) { return d.public_key == device.public_key; });
    if (devices_.size() >= MAX_DEVICES) return err(HostError::invalid("too many paired devices"));
    devices_.push_back(std::move(device));
    return save();
}

// Only the first device with this id is updated; an unknown id changes nothing and saves nothing.
void DeviceStore::touch(std::string_view id, std::int64_t now) {
    for (auto& d : devices_) {
        if (d.id != id) continue;
        d.last_seen = now;
        if (auto saved = save(); !saved)
            QLOG_WARN(TARGET, "could not persist last_seen", {"error", saved.error().to_string()});
        return;
    }
}

HostResult<std::optional<Device>> DeviceStore::revoke(std::string_view id) {
    auto it =
        std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == id; });
    // An unknown id is a success with an empty optional, and nothing is written.
    if (it == devices_.end()) return std::optional<Device>();
    // The list changes only once the file holds the change, so that a device the user revoked
    // is never kept on disk while the running host believes it gone.
    std::vector<Device> next;
    // it points at an element, so the size is at least 1 and the subtraction cannot wrap.
    next.reserve(devices_.size() - 1);
    for (auto d = devices_.begin(); d != devices_.end(); ++d)
        if (d != it) next.push_back(*d);
    QM_TRY(write_devices(path_, next));
    // *it is moved from only after the write succeeded, and devices_ is replaced on the next line,
    // so the moved-from entry is never read.
    Device removed = std::move(*it);
    devices_ = std::move(next);
    return std::optional<Device>(std::move(removed));
}

HostResult<Device> DeviceStore::set_perms(std::string_view id, std::span<const Perm> add,
                                          std::span<const Perm> remove) {
    auto it =
        std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == id; });
    if (it == devices_.end()) return err(HostError::not_found(fmt::format("device {}", id)));
    PermSet perms = it->perms;
    // Removals run after additions, so a permission in both lists ends up absent: adding and
    // removing control leaves control unset.
    for (Perm p : add)
        perms.insert(p);
    for (Perm p : remove)
        perms.erase(p);
    // As in revoke: memory follows the file, never the other way round.
    std::vector<Device> next = devices_;
    // The offset of it in devices_ picks out the same device in the copy.
    next[std::size_t(it - devices_.begin())].perms = perms;
    QM_TRY(write_devices(path_, next));
    it->perms = perms;
    return it->clone();
}

HostResult<Perm> parse_perm(std::string_view text) {
    if (auto p = common::parse_perm_name(text)) return *p;
    return err(HostError::invalid(fmt::format("unknown permission `{}`", text)));
}

HostResult<std::pair<std::vector<Perm>, std::vector<Perm>>>
parse_perm_changes(std::span<const std::string> changes) {
    std::pair<std::vector<Perm>, std::vector<Perm>> out;
    for (const auto& change : changes) {
        std::string_view name = change;
        bool remove = false;
        // Only one sign is stripped: "+view" and "view" add, "-view" removes, "--view" fails as
        // the unknown permission "-view", and "" fails in parse_perm.
        if (!name.empty() && (name[0] == '+' || name[0] == '-')) {
            remove = name[0] == '-';
            name.remove_prefix(1);
        }
        Perm p = QM_TRY(parse_perm(name));
        (remove ? out.second : out.first).push_back(p);
    }
    return out;
}

} // namespace quillmar_host::devices
