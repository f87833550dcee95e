// Conversion of the encoder's length-prefixed (AVCC) output to Annex B.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"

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

// The NAL units of length-prefixed data, as views into it; the prefix size is 1, 2 or 4.
quillmar_base::Result<std::vector<std::span<const std::uint8_t>>, AnnexBError>
avcc_nal_units(std::span<const std::uint8_t> data, std::size_t length_size);

// The Annex B form of length-prefixed data: each non-empty parameter set, then each unit, after a
// start code 00 00 00 01. Access unit delimiters are left out, and so are in-band parameter sets
// when parameter sets are given.
quillmar_base::Result<std::vector<std::uint8_t>, AnnexBError>
avcc_to_annexb(std::span<const std::uint8_t> data, std::size_t length_size,
               std::span<const std::span<const std::uint8_t>> parameter_sets);

} // namespace quillmar_media::annexb

template <>
struct fmt::formatter<quillmar_media::annexb::AnnexBError> : fmt::formatter<std::string_view> {
    auto format(const quillmar_media::annexb::AnnexBError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(to_string(e), ctx);
    }
};
