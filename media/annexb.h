// Conversion of the encoder's length-prefixed (AVCC) output to Annex B.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace quillmar_media::annexb {

// The error of the converter; `value` is the prefix size for BadLengthSize and, for the others,
// the byte offset of the length prefix of the unit that failed.
struct AnnexBError {
    enum class Kind : std::uint8_t { BadLengthSize, Truncated, EmptyNal };

    Kind kind;
    std::size_t value;

    static AnnexBError bad_length_size(std::size_t size) { return {Kind::BadLengthSize, size}; }
    static AnnexBError truncated(std::size_t offset) { return {Kind::Truncated, offset}; }
    static AnnexBError empty_nal(std::size_t offset) { return {Kind::EmptyNal, offset}; }

    friend bool operator==(const AnnexBError&, const AnnexBError&) = default;
};

std::string to_string(const AnnexBError& e);

} // namespace quillmar_media::annexb

template <>
struct fmt::formatter<quillmar_media::annexb::AnnexBError> : fmt::formatter<std::string_view> {
    auto format(const quillmar_media::annexb::AnnexBError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(to_string(e), ctx);
    }
};
