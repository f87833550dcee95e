/*
 * Cleans messages from a client before the host acts on them. Each sanitize_ function takes a
 * message variant by value and checks only the alternatives it knows. It returns the message with
 * values clamped or rewritten, or a LimitError naming the bound that was broken; all other
 * alternatives pass through unchanged. display_safe_name and is_valid_bundle_id are the string
 * rules used for pairing names and app launches. The anonymous-namespace helpers hold the clamping
 * and OS-word rules.
 */
#include "proto/validate.h"

#include <algorithm>
#include <cmath>

#include "base/utf8.h"

namespace quillmar_proto::validate {

using quillmar_base::err;
using quillmar_base::Result;
namespace utf8 = quillmar_base::utf8;

namespace {

namespace ws = messages::ws::client;
namespace dc = messages::dc;

// Characters that must not reach a name shown to the user: controls, zero-width characters and
// the bidirectional embeddings, overrides and isolates that can disguise a name.
bool hidden(char32_t c) {
    // Tab and newline fall under c <= 0x1F, so they are dropped here rather than trimmed later as
    // white space.
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

// Tests ASCII ranges directly, so unlike std::isalnum it does not depend on the locale, and bytes
// of 0x80 and above always fail.
bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// std::clamp needs lo <= hi, so each MIN limit must stay at or below its MAX.
std::uint32_t clamp_u32(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
    return std::clamp(v, lo, hi);
}

// fps: 0 becomes 1, above 120 becomes 120.
std::uint32_t clamp_fps(std::uint32_t v) {
    return clamp_u32(v, limits::MIN_FPS, limits::MAX_FPS);
}
std::uint32_t clamp_kbps(std::uint32_t v) {
    return clamp_u32(v, limits::MIN_KBPS, limits::MAX_KBPS);
}
std::uint32_t clamp_dimension(std::uint32_t v) {
    return clamp_u32(v, limits::MIN_DIMENSION, limits::MAX_DIMENSION);
}

// An absent value stays absent rather than being set to the minimum.
template <class T> void clamp_optional(std::optional<T>& v, T (*clamp)(T)) {
    if (v) *v = clamp(*v);
}

// "devOs" is kept, lower-cased, only when it is a short word of ASCII letters and digits.
std::string clean_os(std::string os) {
    // "macOS" becomes "macos". An empty string, a string longer than MAX_DEV_OS, or one with a
    // space or punctuation, such as "mac os", becomes "unknown".
    if (os.empty() || os.size() > limits::MAX_DEV_OS ||
        !std::all_of(os.begin(), os.end(), ascii_alnum))
        return "unknown";
    for (auto& c : os)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return os;
}

} // namespace

std::string display_safe_name(std::string_view text) {
    // Holds at most MAX_NAME_CHARS code points. Hidden characters take no slot, and the limit
    // counts characters before trimming, so leading spaces use up room.
    char32_t kept[limits::MAX_NAME_CHARS];
    std::size_t n = 0;
    utf8::for_each(text, [&](char32_t c) {
        if (hidden(c)) return true;
        kept[n++] = c;
        return n < limits::MAX_NAME_CHARS;
    });
    // Trims white space at both ends after hidden characters are removed. A name made only of
    // hidden or white-space characters gives "Unknown device".
    std::size_t begin = 0, end = n;
    while (begin < end && utf8::is_white_space(kept[begin]))
        ++begin;
    while (end > begin && utf8::is_white_space(kept[end - 1]))
        --end;
    if (begin == end) return "Unknown device";
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        utf8::append(out, kept[i]);
    return out;
}

// Accepts dot-separated segments of ASCII letters, digits and hyphens. "com.example.app" passes;
// "com..app", ".app", "com." and "com_app" fail.
bool is_valid_bundle_id(std::string_view text) {
    if (text.empty() || text.size() > limits::MAX_BUNDLE_ID) return false;
    bool segment_empty = true;
    for (char c : text) {
        if (c == '.') {
            if (segment_empty) return false;
            segment_empty = true;
        } else if (ascii_alnum(c) || c == '-') {
            segment_empty = false;
        } else {
            return false;
        }
    }
    // Reaching here with an empty segment means the text ended in a dot.
    return !segment_empty;
}

// A Pair is rewritten rather than refused, Start values are clamped, and Auth, Answer and Ice are
// refused when too large.
Result<WsClientMsg, LimitError> sanitize_ws_client(WsClientMsg m) {
    if (auto* p = std::get_if<ws::Pair>(&m)) {
        p->dev_name = display_safe_name(p->dev_name);
        p->dev_os = clean_os(std::move(p->dev_os));
    } else if (auto* a = std::get_if<ws::Auth>(&m)) {
        if (a->device_id.empty() || a->device_id.size() > limits::MAX_DEVICE_ID)
            return err(LimitError::out_of_range(limits::label::DEVICE_ID));
    } else if (auto* s = std::get_if<ws::Start>(&m)) {
        s->max_w = clamp_dimension(s->max_w);
        s->max_h = clamp_dimension(s->max_h);
        s->fps = clamp_fps(s->fps);
        s->kbps = clamp_kbps(s->kbps);
    } else if (auto* an = std::get_if<ws::Answer>(&m)) {
        if (an->sdp.size() > limits::MAX_SDP)
            return err(LimitError::too_large(an->sdp.size(), limits::MAX_SDP));
    } else if (auto* i = std::get_if<ws::Ice>(&m)) {
        const auto& c = i->candidate;
        // sdp_mid is checked only when present. Either fault reports the ICE_CANDIDATE label.
        if (c.candidate.size() > limits::MAX_CANDIDATE ||
            (c.sdp_mid && c.sdp_mid->size() > limits::MAX_SDP_MID))
            return err(LimitError::out_of_range(limits::label::ICE_CANDIDATE));
    }
    return m;
}

Result<PtrMsg, LimitError> sanitize_ptr(PtrMsg m) {
    if (auto* mv = std::get_if<dc::ptr::Move>(&m)) {
        // NaN is refused before clamping, because std::clamp returns NaN unchanged when every
        // comparison is false. Coordinates are fractions of the screen, so 1.5 becomes 1.0.
        if (!std::isfinite(mv->x) || !std::isfinite(mv->y)) return err(LimitError::non_finite());
        mv->x = std::clamp(mv->x, 0.0, 1.0);
        mv->y = std::clamp(mv->y, 0.0, 1.0);
    } else if (auto* r = std::get_if<dc::ptr::Rel>(&m)) {
        if (!std::isfinite(r->dx) || !std::isfinite(r->dy)) return err(LimitError::non_finite());
        r->dx = std::clamp(r->dx, -limits::MAX_REL_MOVE, limits::MAX_REL_MOVE);
        r->dy = std::clamp(r->dy, -limits::MAX_REL_MOVE, limits::MAX_REL_MOVE);
    }
    return m;
}

Result<InputMsg, LimitError> sanitize_input(InputMsg m) {
    if (auto* b = std::get_if<dc::input::Button>(&m)) {
        if (b->button > limits::MAX_BUTTON)
            return err(LimitError::out_of_range(limits::label::BUTTON));
    } else if (auto* c = std::get_if<dc::input::Click>(&m)) {
        // The count is checked first: a click with both faults reports the count.
        if (c->count < 1 || c->count > 3)
            return err(LimitError::out_of_range(limits::label::CLICK_COUNT));
        if (c->button > limits::MAX_BUTTON)
            return err(LimitError::out_of_range(limits::label::BUTTON));
    } else if (auto* s = std::get_if<dc::input::Scroll>(&m)) {
        if (!std::isfinite(s->dx) || !std::isfinite(s->dy)) return err(LimitError::non_finite());
        s->dx = std::clamp(s->dx, -limits::MAX_SCROLL, limits::MAX_SCROLL);
        s->dy = std::clamp(s->dy, -limits::MAX_SCROLL, limits::MAX_SCROLL);
    } else if (auto* k = std::get_if<dc::input::Key>(&m)) {
        // Unknown modifier bits are cleared rather than the key being refused.
        k->mods &= limits::MODIFIER_MASK;
    } else if (auto* t = std::get_if<dc::input::Text>(&m)) {
        // Counting characters is only needed when the bytes alone could be too many.
        if (t->text.size() > limits::MAX_TEXT_CHARS) {
            // Every UTF-8 character takes at least one byte, so a text within the limit in bytes
            // is within it in characters too.
            auto chars = utf8::count_chars(t->text);
            if (chars > limits::MAX_TEXT_CHARS)
                return err(LimitError::text_too_long(chars, limits::MAX_TEXT_CHARS));
        }
    }
    return m;
}

Result<CtlClientMsg, LimitError> sanitize_ctl(CtlClientMsg m) {
    if (auto* l = std::get_if<dc::ctl_client::Launch>(&m)) {
        if (!is_valid_bundle_id(l->id))
            return err(LimitError::out_of_range(limits::label::BUNDLE_ID));
    } else if (auto* s = std::get_if<dc::ctl_client::SetStream>(&m)) {
        // Each field that is present is clamped as in Start, and absent fields stay absent.
        clamp_optional(s->fps, clamp_fps);
        clamp_optional(s->kbps, clamp_kbps);
        clamp_optional(s->max_w, clamp_dimension);
        clamp_optional(s->max_h, clamp_dimension);
    }
    return m;
}

} // namespace quillmar_proto::validate
