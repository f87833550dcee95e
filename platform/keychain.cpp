/*
 * Keeps generic-password items in one private file behind the Keychain interface. Each call goes
 * through logged to run, which takes a FileLock (shared for finds, exclusive for changes), reads
 * and parses the whole file, and applies one operation to the item list in memory. For changes it
 * then writes the list back through a temporary file and a rename. Item bytes are held in
 * ItemData, which zeroes its buffer when cleared, and the raw read and write buffers are zeroed as
 * well. UserKeychain resolves its path from HOME on every call, while FileKeychain keeps a fixed
 * path.
 */
#include "platform/keychain.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"

namespace quillmar_platform::keychain {

namespace {

constexpr const char* TARGET = "quillmar_platform::keychain";

// File layout: the magic line, then one record per item: service, account and data, each as a
// 32-bit big-endian length followed by that many bytes.
constexpr std::string_view MAGIC = "quillmar-keychain 1\n";
// A damaged length must not make us allocate without bound.
constexpr std::size_t MAX_FILE = 16u << 20;
// run refuses longer arguments with PARAM, and parse treats a longer stored length as damage.
constexpr std::size_t MAX_FIELD = 1u << 20;

// One parsed record; the data is an ItemData, so its bytes are wiped when the list is destroyed.
struct Item {
    std::string service;
    std::string account;
    ItemData data;
};

// Reads the whole file into wiped storage; `missing` is set when there is no file.
Status read_file(const std::filesystem::path& file, ItemData& out, bool& missing) {
    missing = false;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            missing = true;
            return SUCCESS;
        }
        return IO_ERROR;
    }
    struct stat st {};
    // st is zero-initialised, so a failed fstat tests as not regular and gives IO_ERROR, as does
    // any non-regular file; a regular file over MAX_FILE gives INVALID_KEYCHAIN.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || std::size_t(st.st_size) > MAX_FILE) {
        ::close(fd);
        return S_ISREG(st.st_mode) ? INVALID_KEYCHAIN : IO_ERROR;
    }
    // One byte beyond the reported size is allocated and reading stops at size + 1 bytes, so a
    // file that grew after fstat is cut there and left for parse to judge.
    auto buf = std::make_unique<std::uint8_t[]>(std::size_t(st.st_size) + 1);
    std::size_t len = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.get() + len, std::size_t(st.st_size) + 1 - len);
        // An interrupted read is retried; any other error wipes the buffer before failing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            sodium_memzero(buf.get(), std::size_t(st.st_size) + 1);
            ::close(fd);
            return IO_ERROR;
        }
        if (n == 0) break;
        len += std::size_t(n);
        if (len == std::size_t(st.st_size) + 1) break; // grew while we read; parsing will tell
    }
    ::close(fd);
    // The bytes are copied into ItemData, and the raw buffer is zeroed before it is freed.
    out = ItemData({buf.get(), len});
    sodium_memzero(buf.get(), std::size_t(st.st_size) + 1);
    return SUCCESS;
}

// Reads one big-endian 32-bit length and that many bytes, advancing past both: 00 00 00 03
// followed by 'a' 'b' 'c' gives the field "abc". It fails when fewer than 4 bytes remain, or when
// the length exceeds MAX_FIELD or the bytes left.
bool take_field(std::span<const std::uint8_t>& in, std::span<const std::uint8_t>& field) {
    if (in.size() < 4) return false;
    std::size_t n = (std::size_t(in[0]) << 24) | (std::size_t(in[1]) << 16) |
                    (std::size_t(in[2]) << 8) | std::size_t(in[3]);
    in = in.subspan(4);
    if (n > MAX_FIELD || n > in.size()) return false;
    field = in.first(n);
    in = in.subspan(n);
    return true;
}

// The magic must match exactly, then records repeat until the input is used up. Any record cut
// short makes the whole file INVALID_KEYCHAIN, and nothing after the magic means zero items.
// Duplicate (service, account) pairs are kept as read; find_item answers with the first.
Status parse(std::span<const std::uint8_t> in, std::vector<Item>& items) {
    if (in.size() < MAGIC.size() || std::memcmp(in.data(), MAGIC.data(), MAGIC.size()) != 0)
        return INVALID_KEYCHAIN;
    in = in.subspan(MAGIC.size());
    while (!in.empty()) {
        std::span<const std::uint8_t> service, account, data;
        if (!take_field(in, service) || !take_field(in, account) || !take_field(in, data))
            return INVALID_KEYCHAIN;
        items.push_back(Item{std::string(service.begin(), service.end()),
                             std::string(account.begin(), account.end()), ItemData(data)});
    }
    return SUCCESS;
}

void put_field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> field) {
    // Lengths are written as 32 bits; run caps every field at MAX_FIELD, so they fit.
    auto n = std::uint32_t(field.size());
    out.push_back(std::uint8_t(n >> 24));
    out.push_back(std::uint8_t(n >> 16));
    out.push_back(std::uint8_t(n >> 8));
    out.push_back(std::uint8_t(n));
    out.insert(out.end(), field.begin(), field.end());
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Only the holder of the exclusive lock writes, so every writer can use one name beside the
// keychain.
std::filesystem::path temp_for(const std::filesystem::path& file) {
    // For /home/u/.local/share/quillmar-keychain this gives
    // /home/u/.local/share/.quillmar-keychain.tmp.
    return file.parent_path() / ("." + file.filename().string() + ".tmp");
}

// Writes the items to a temporary file beside the keychain, flushes it and renames it over the
// keychain, so a crash leaves either the old or the new file.
Status write_file(const std::filesystem::path& file, const std::vector<Item>& items) {
    // Each record adds 12 bytes of length prefixes plus its three fields.
    std::size_t total = MAGIC.size();
    for (const auto& it : items)
        total += 12 + it.service.size() + it.account.size() + it.data.size();
    std::vector<std::uint8_t> out;
    out.reserve(total); // no reallocation, so no unwiped copy is left behind
    out.insert(out.end(), MAGIC.begin(), MAGIC.end());
    for (const auto& it : items) {
        put_field(out, as_bytes(it.service));
        put_field(out, as_bytes(it.account));
        put_field(out, it.data.bytes());
    }

    const auto tmp = temp_for(file);
    Status status = SUCCESS;
    // O_EXCL makes the open fail while an old temp file still exists; run removes leftovers first
    // under the exclusive lock. Mode 0600 keeps the copy private from its creation.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        status = IO_ERROR;
    } else {
        std::size_t off = 0;
        while (off < out.size()) {
            // Partial writes continue from off; an interrupted write is retried, and any other
            // failure or a zero-byte write ends with IO_ERROR.
            ssize_t n = ::write(fd, out.data() + off, out.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                status = IO_ERROR;
                break;
            }
            off += std::size_t(n);
        }
        // The data must reach the disk before the rename, so that the rename never puts an
        // incomplete file in place of the old one; EINTR is retried.
        while (status == SUCCESS && ::fsync(fd) != 0) {
            if (errno != EINTR) status = IO_ERROR;
        }
        ::close(fd);
        if (status == SUCCESS && ::rename(tmp.c_str(), file.c_str()) != 0) status = IO_ERROR;
        // The file was created with 0600 reduced by the umask; chmod sets exactly 0600.
        if (status == SUCCESS) ::chmod(file.c_str(), 0600);
        // On any failure the temp file is removed, so no copy of the secrets stays beside the
        // keychain.
        if (status != SUCCESS) ::unlink(tmp.c_str());
    }
    // The serialised secrets are wiped whether or not the write succeeded.
    sodium_memzero(out.data(), out.size());
    return status;
}

// Serialises the callers of one process (flock locks belong to the open file, not the thread)
// and, through a lock file beside the keychain, the processes of the user.
class FileLock {
public:
    // The process mutex is taken in the initialiser and held for the object's whole life; only
    // then is the lock file opened and flocked. On failure fd_ is -1 and ok() is false, but the
    // mutex stays held until destruction. The destructor closes the file, releasing the flock,
    // before guard_ unlocks the mutex.
    FileLock(const std::filesystem::path& file, bool exclusive) : guard_(process_mutex()) {
        auto lock_path = file;
        lock_path += ".lock";
        fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        // An interrupted flock is retried; any other error gives up.
        while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    // One mutex serves every path, so calls on different keychain files in one process also wait
    // for each other.
    static std::mutex& process_mutex() {
        static std::mutex mu;
        return mu;
    }
    std::lock_guard<std::mutex> guard_;
    int fd_ = -1;
};

// An existing directory is left as it is; a new one is made with its parents, and only the
// directory itself is set to 0700.
Status ensure_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return SUCCESS;
    std::filesystem::create_directories(dir, ec);
    if (ec) return IO_ERROR;
    ::chmod(dir.c_str(), 0700);
    return SUCCESS;
}

// Returns the first match, or null; the pointer is valid until items changes size.
Item* find_item(std::vector<Item>& items, std::string_view service, std::string_view account) {
    for (auto& it : items)
        if (it.service == service && it.account == account) return &it;
    return nullptr;
}

enum class Op { Find, Add, Update, Delete };

std::string_view op_name(Op op) {
    switch (op) {
    case Op::Find:
        return "find";
    case Op::Add:
        return "add";
    case Op::Update:
        return "update";
    case Op::Delete:
        return "delete";
    }
    return "?";
}

Status run(const std::filesystem::path& file, Op op, std::string_view service,
           std::string_view account, std::span<const std::uint8_t> data, ItemData* found) {
    // An empty path, as from UserKeychain without HOME, answers NOT_AVAILABLE before anything
    // touches the disk.
    if (file.empty()) return NOT_AVAILABLE;
    if (service.size() > MAX_FIELD || account.size() > MAX_FIELD || data.size() > MAX_FIELD)
        return PARAM;
    bool writes = op != Op::Find;
    // Changes create the directory, while a find in a missing directory answers ITEM_NOT_FOUND
    // without creating it or a lock file.
    if (writes && ensure_dir(file.parent_path()) != SUCCESS) return IO_ERROR;
    if (!writes && !std::filesystem::exists(file.parent_path())) return ITEM_NOT_FOUND;
    FileLock lock(file, writes);
    if (!lock.ok()) return IO_ERROR;
    // A copy that a killed writer left half done holds secrets too: every call that may change
    // the keychain takes it away, whether or not it then changes anything.
    if (writes) ::unlink(temp_for(file).c_str());

    ItemData raw;
    bool missing = false;
    if (Status s = read_file(file, raw, missing); s != SUCCESS) return s;
    std::vector<Item> items;
    // A missing file is an empty keychain: find, update and delete answer ITEM_NOT_FOUND, and add
    // creates the file.
    if (!missing) {
        if (Status s = parse(raw.bytes(), items); s != SUCCESS) return s;
    }
    // The raw bytes are wiped as soon as parsing has copied the items out.
    raw.clear();

    Item* item = find_item(items, service, account);
    switch (op) {
    case Op::Find:
        if (!item) return ITEM_NOT_FOUND;
        // The data is copied into *found; a null found still answers SUCCESS.
        if (found) *found = ItemData(item->data.bytes());
        return SUCCESS;
    case Op::Add:
        if (item) return DUPLICATE_ITEM;
        items.push_back(Item{std::string(service), std::string(account), ItemData(data)});
        break;
    case Op::Update:
        if (!item) return ITEM_NOT_FOUND;
        item->data = ItemData(data);
        break;
    case Op::Delete:
        if (!item) return ITEM_NOT_FOUND;
        // item points into items, so its offset from the start gives the position to erase.
        items.erase(items.begin() + (item - items.data()));
        break;
    }
    // Every change rewrites the whole file; when writing fails, the file on disk keeps its old
    // content.
    return write_file(file, items);
}

// The log records the operation, service, account and status, never the data.
Status logged(const std::filesystem::path& file, Op op, std::string_view service,
              std::string_view account, std::span<const std::uint8_t> data, ItemData* found) {
    Status status = run(file, op, service, account, data, found);
    QLOG_DEBUG(TARGET, "keychain call", {"op", op_name(op)}, {"service", service},
               {"account", account}, {"status", status});
    return status;
}

// Takes user_keychain_path at each call, so a change of HOME applies from the next call.
class UserKeychain final : public Keychain {
public:
    Status find_generic_password(std::string_view service, std::string_view account,
                                 ItemData* data) override {
        return logged(user_keychain_path(), Op::Find, service, account, {}, data);
    }
    Status add_generic_password(std::string_view service, std::string_view account,
                                std::span<const std::uint8_t> data) override {
        return logged(user_keychain_path(), Op::Add, service, account, data, nullptr);
    }
    Status update_generic_password(std::string_view service, std::string_view account,
                                   std::span<const std::uint8_t> data) override {
        return logged(user_keychain_path(), Op::Update, service, account, data, nullptr);
    }
    Status delete_generic_password(std::string_view service, std::string_view account) override {
        return logged(user_keychain_path(), Op::Delete, service, account, {}, nullptr);
    }
};

} // namespace

// Empty input leaves bytes_ null and size_ 0, so data() is null for an empty item.
ItemData::ItemData(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    bytes_ = std::make_unique<std::uint8_t[]>(bytes.size());
    std::memcpy(bytes_.get(), bytes.data(), bytes.size());
    size_ = bytes.size();
}

ItemData::~ItemData() {
    clear();
}

// The source is left empty with size 0, so its destructor has nothing to wipe.
ItemData::ItemData(ItemData&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

ItemData& ItemData::operator=(ItemData&& other) noexcept {
    if (this != &other) {
        // The bytes held before are wiped before the new ones are taken over.
        clear();
        bytes_ = std::move(other.bytes_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void ItemData::clear() {
    // The bytes are zeroed before the memory is freed.
    if (bytes_) sodium_memzero(bytes_.get(), size_);
    bytes_.reset();
    size_ = 0;
}

FileKeychain::FileKeychain(std::filesystem::path file) : file_(std::move(file)) {}

Status FileKeychain::find_generic_password(std::string_view service, std::string_view account,
                                           ItemData* data) {
    return logged(file_, Op::Find, service, account, {}, data);
}
Status FileKeychain::add_generic_password(std::string_view service, std::string_view account,
                                          std::span<const std::uint8_t> data) {
    return logged(file_, Op::Add, service, account, data, nullptr);
}
Status FileKeychain::update_generic_password(std::string_view service, std::string_view account,
                                             std::span<const std::uint8_t> data) {
    return logged(file_, Op::Update, service, account, data, nullptr);
}
Status FileKeychain::delete_generic_password(std::string_view service, std::string_view account) {
    return logged(file_, Op::Delete, service, account, {}, nullptr);
}

std::filesystem::path user_keychain_path() {
    const char* home = std::getenv("HOME");
    // The empty path makes every call through UserKeychain answer NOT_AVAILABLE.
    if (!home || !*home) return {};
    return std::filesystem::path(home) / ".local/share/quillmar-keychain";
}

Keychain& user_keychain() {
    // One instance for the process; it holds no state of its own.
    static UserKeychain keychain;
    return keychain;
}

} // namespace quillmar_platform::keychain
