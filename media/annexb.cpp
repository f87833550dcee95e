/*
 * Reads length-prefixed NAL units and rewrites them with four-byte start codes. avcc_nal_units
 * splits data into views without copying, reading each big-endian prefix of length_size bytes.
 * avcc_to_annexb uses those views to write the parameter sets first and then the units into one
 * buffer, so data must outlive the views.
 */
#include "media/annexb.h"

namespace quillmar_media::annexb {

std::string to_string(const AnnexBError& e) {
    switch (e.kind) {
    case AnnexBError::Kind::BadLengthSize:
        return fmt::format("unsupported NAL length prefix size {}", e.value);
    case AnnexBError::Kind::Truncated:
        return fmt::format("truncated AVCC data at offset {}", e.value);
    case AnnexBError::Kind::EmptyNal:
        return fmt::format("empty NAL unit at offset {}", e.value);
    }
    return {};
}

namespace {

constexpr std::uint8_t START_CODE[4] = {0, 0, 0, 1};
constexpr std::uint8_t NAL_SPS = 7;
constexpr std::uint8_t NAL_PPS = 8;
constexpr std::uint8_t NAL_AUD = 9;

std::uint8_t nal_type(std::span<const std::uint8_t> unit) {
    // The type is the low five bits of the first byte. An empty unit gives 0, which matches none
    // of the types skipped below.
    return unit.empty() ? 0 : unit[0] & 0x1f;
}

} // namespace

quillmar_base::Result<std::vector<std::span<const std::uint8_t>>, AnnexBError>
avcc_nal_units(std::span<const std::uint8_t> data, std::size_t length_size) {
    using quillmar_base::err;
    if (length_size != 1 && length_size != 2 && length_size != 4)
        return err(AnnexBError::bad_length_size(length_size));
    std::vector<std::span<const std::uint8_t>> units;
    std::size_t offset = 0;
    const std::size_t len = data.size();
    while (offset < len) {
        // Both checks subtract from len - offset, which is positive inside the loop, so no sum can
        // overflow. For example, with length_size 4 the data 00 00 00 02 65 88 yields one view of
        // two bytes and ends at offset 6.
        if (length_size > len - offset) return err(AnnexBError::truncated(offset));
        std::size_t unit = 0;
        for (std::size_t k = 0; k < length_size; ++k)
            unit = unit << 8 | data[offset + k];
        if (unit == 0) return err(AnnexBError::empty_nal(offset));
        if (unit > len - offset - length_size) return err(AnnexBError::truncated(offset));
        units.push_back(data.subspan(offset + length_size, unit));
        offset += length_size + unit;
    }
    return units;
}

quillmar_base::Result<std::vector<std::uint8_t>, AnnexBError>
avcc_to_annexb(std::span<const std::uint8_t> data, std::size_t length_size,
               std::span<const std::span<const std::uint8_t>> parameter_sets) {
    auto units = avcc_nal_units(data, length_size);
    if (!units) return quillmar_base::err(units.error());
    // This is an upper bound: each unit trades its prefix of at least one byte for four start-code
    // bytes.
    std::size_t size = data.size() + 4 * units->size();
    for (const auto& set : parameter_sets)
        size += set.size() + 4;
    std::vector<std::uint8_t> out;
    out.reserve(size);
    auto append = [&](std::span<const std::uint8_t> unit) {
        out.insert(out.end(), std::begin(START_CODE), std::end(START_CODE));
        out.insert(out.end(), unit.begin(), unit.end());
    };
    for (const auto& set : parameter_sets)
        if (!set.empty()) append(set);
    for (const auto& unit : *units) {
        auto type = nal_type(unit);
        if (type == NAL_AUD) continue;
        if (!parameter_sets.empty() && (type == NAL_SPS || type == NAL_PPS)) continue;
        append(unit);
    }
    return out;
}

} // namespace quillmar_media::annexb
