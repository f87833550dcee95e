/*
 * Reads data back out of the CoreMedia values: a range-checked copy from a block buffer's bytes,
 * and a lookup of one H.264 parameter set that also reports the set count and the length-prefix
 * size.
 */
#include "platform/coremedia.h"

#include <cstring>

namespace quillmar_platform::coremedia {

Status BlockBuffer::copy_data_bytes(std::size_t offset, std::size_t length,
                                    std::uint8_t* destination) const {
    // The check compares length with size minus offset, so offset plus length can never overflow:
    // with 10 bytes, offset 8 and length 3 fail because 3 > 2.
    if (offset > bytes_.size() || length > bytes_.size() - offset)
        return ERROR_BLOCK_BUFFER_BAD_RANGE;
    // A zero length skips memcpy, so the destination may then be null.
    if (length) std::memcpy(destination, bytes_.data() + offset, length);
    return NO_ERR;
}

Status FormatDescription::h264_parameter_set_at_index(std::size_t index,
                                                      std::span<const std::uint8_t>* set,
                                                      std::size_t* count,
                                                      int* nal_unit_header_length) const {
    if (count) *count = sets_.size();
    if (nal_unit_header_length) *nal_unit_header_length = header_length_;
    if (!set) return NO_ERR;
    if (index >= sets_.size()) return ERROR_PARAMETER;
    *set = sets_[index];
    return NO_ERR;
}

} // namespace quillmar_platform::coremedia
