// Memory for secrets (keys, pairing secrets, passwords, typed text): wiped when released, never
// copied by accident, compared in constant time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quillmar_proto {

// Overwrites memory with zeros in a way the optimiser cannot drop.
void wipe(void* data, std::size_t size);
// Overwrites the whole buffer of a string (its capacity, not only its size) and empties it.
void wipe(std::string& text);

// Equal length and equal bytes, in time that depends only on the length.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool constant_time_equal(std::string_view a, std::string_view b);

// A heap buffer of fixed size that holds a secret. Move-only: the bytes live in one place, and a
// copy has to be asked for with clone(). The destructor wipes them.
class SecretBuffer {
public:
    SecretBuffer() = default;
    // size zero bytes
    explicit SecretBuffer(std::size_t size);
    static SecretBuffer copy_of(std::span<const std::uint8_t> bytes);
    static SecretBuffer copy_of(std::string_view text);

    SecretBuffer(SecretBuffer&& other) noexcept
        : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer() { reset(); }

    SecretBuffer clone() const;

    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<std::uint8_t> span() { return {data_.get(), size_}; }
    std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }

    // Wipes and frees the bytes; the buffer is then empty.
    void reset();

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

} // namespace quillmar_proto
