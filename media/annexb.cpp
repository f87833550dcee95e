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

} // namespace quillmar_media::annexb
