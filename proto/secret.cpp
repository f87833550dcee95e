/*
 * Implements zeroing, constant-time comparison and the move-only SecretBuffer on libsodium; the
 * destructor and move assignment both go through reset, so old bytes are zeroed before release or
 * overwrite.
 */
#include "proto/secret.h"

#include <cstring>

#include <sodium.h>

namespace quillmar_proto {

void wipe(void* data, std::size_t size) {
    // A zero size does nothing, so sodium_memzero is never handed a possibly null pointer.
    if (size != 0) sodium_memzero(data, size);
}

void wipe(std::string& text) {
    // Growing within the capacity never reallocates, so the old bytes are all reached.
    text.resize(text.capacity());
    wipe(text.data(), text.size());
    text.clear();
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    // Two empty inputs are equal without calling sodium_memcmp, whose pointers could then be null.
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    return constant_time_equal(
        std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
        std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

SecretBuffer::SecretBuffer(std::size_t size)
    : data_(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), size_(size) {}

SecretBuffer SecretBuffer::copy_of(std::span<const std::uint8_t> bytes) {
    SecretBuffer out(bytes.size());
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

SecretBuffer SecretBuffer::copy_of(std::string_view text) {
    return copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
        // reset wipes this buffer's own bytes before it takes over the other's; the self check
        // stops a self-move from wiping the data it would keep.
        reset();
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SecretBuffer SecretBuffer::clone() const {
    return copy_of(span());
}

void SecretBuffer::reset() {
    if (data_) wipe(data_.get(), size_);
    data_.reset();
    size_ = 0;
}

} // namespace quillmar_proto
