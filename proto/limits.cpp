/*
 * Turns a LimitError into a message chosen by its kind, giving the measured and allowed sizes
 * where they apply, for example "message too large: 2048 > 1024 bytes".
 */
#include "proto/limits.h"

namespace quillmar_proto::limits {

std::string to_string(const LimitError& e) {
    switch (e.kind) {
    case LimitError::Kind::TooLarge:
        return fmt::format("message too large: {} > {} bytes", e.got, e.max);
    case LimitError::Kind::NonFinite:
        return "non-finite number";
    case LimitError::Kind::TextTooLong:
        return fmt::format("text too long: {} > {} chars", e.got, e.max);
    case LimitError::Kind::OutOfRange:
        return fmt::format("value out of range: {}", e.label);
    }
    // Reached only for a kind outside the listed cases.
    return "limit exceeded";
}

} // namespace quillmar_proto::limits
