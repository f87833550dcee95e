// The user's keychain as the host uses it: generic-password items found by service and account,
// with the keychain's own status codes.
//
// On Linux the user's keychain is a private file under HOME (see FileKeychain); each call reads it
// afresh, so an item written by one process (the agent, or the command line) is seen by the
// others, and items survive a restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

namespace quillmar_platform::keychain {

// The keychain's status codes (an OSStatus). Only these are produced by the Linux keychain;
// callers must treat any other non-zero value as a failure too.
using Status = std::int32_t;
inline constexpr Status SUCCESS = 0;
inline constexpr Status ITEM_NOT_FOUND = -25300;
inline constexpr Status DUPLICATE_ITEM = -25299;
inline constexpr Status NOT_AVAILABLE = -25291;    // there is no keychain (HOME unknown)
inline constexpr Status INVALID_KEYCHAIN = -25295; // the keychain file is damaged
inline constexpr Status IO_ERROR = -36;            // the keychain file cannot be read or written
inline constexpr Status PARAM = -50;               // an argument the keychain refuses

// Item data handed out by the keychain. The receiver owns it; its whole allocation is overwritten
// with zeros when it is released.
class ItemData {
public:
    ItemData() = default;
    explicit ItemData(std::span<const std::uint8_t> bytes);
    ~ItemData();
    ItemData(ItemData&& other) noexcept;
    ItemData& operator=(ItemData&& other) noexcept;
    ItemData(const ItemData&) = delete;
    ItemData& operator=(const ItemData&) = delete;

    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> bytes() const { return {bytes_.get(), size_}; }
    // Wipes and frees the bytes now.
    void clear();

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
};

class Keychain {
public:
    virtual ~Keychain() = default;

    // The item of (service, account): SUCCESS with its data copied into `data` (when not null),
    // or ITEM_NOT_FOUND, or another failing status.
    virtual Status find_generic_password(std::string_view service, std::string_view account,
                                         ItemData* data) = 0;
    // A new item; DUPLICATE_ITEM when (service, account) already exists.
    virtual Status add_generic_password(std::string_view service, std::string_view account,
                                        std::span<const std::uint8_t> data) = 0;
    // Replaces the data of an existing item; ITEM_NOT_FOUND when there is none.
    virtual Status update_generic_password(std::string_view service, std::string_view account,
                                           std::span<const std::uint8_t> data) = 0;
    // Removes the item; ITEM_NOT_FOUND when there is none.
    virtual Status delete_generic_password(std::string_view service, std::string_view account) = 0;
};

// A keychain kept in one file, mode 0600, in a directory of mode 0700 made when the first item is
// written. The file is replaced atomically on every change; a lock file beside it serialises
// processes.
class FileKeychain final : public Keychain {
public:
    explicit FileKeychain(std::filesystem::path file);

    const std::filesystem::path& path() const { return file_; }

    Status find_generic_password(std::string_view service, std::string_view account,
                                 ItemData* data) override;
    Status add_generic_password(std::string_view service, std::string_view account,
                                std::span<const std::uint8_t> data) override;
    Status update_generic_password(std::string_view service, std::string_view account,
                                   std::span<const std::uint8_t> data) override;
    Status delete_generic_password(std::string_view service, std::string_view account) override;

private:
    std::filesystem::path file_;
};

// Where the logged-in user's keychain lives: $HOME/.local/share/quillmar-keychain; empty when HOME
// is unset or empty.
std::filesystem::path user_keychain_path();

// The logged-in user's keychain. It resolves HOME at each call; without HOME every call answers
// NOT_AVAILABLE.
Keychain& user_keychain();

} // namespace quillmar_platform::keychain
