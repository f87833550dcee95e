// What the interoperability programs share: the line protocol's output and JSON strings, the hash
// of received messages, and the access units of the H.264 file they stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "webrtc/h264.h"

namespace quillmar_interop {

inline std::uint32_t fnv1a(std::span<const std::uint8_t> bytes) {
    std::uint32_t h = 2166136261u;
    for (auto b : bytes)
        h = (h ^ b) * 16777619u;
    return h;
}

// One whole line per call, also from several threads: one write holds the stream's lock.
inline void say(const std::string& line) {
    const std::string whole = line + '\n';
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

inline std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                out += fmt::format("\\u{:04x}", c);
            else
                out += c;
        }
    }
    return out + "\"";
}

// Enough of JSON string decoding for SDP text (no surrogate pairs).
inline std::optional<std::string> unjson_string(std::string_view s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        char c = s[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i + 1 >= s.size() + 1) return std::nullopt;
        switch (s[i]) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case '"':
            out += '"';
            break;
        case '\\':
            out += '\\';
            break;
        case '/':
            out += '/';
            break;
        case 'u': {
            if (i + 4 >= s.size()) return std::nullopt;
            unsigned v = std::stoul(std::string(s.substr(i + 1, 4)), nullptr, 16);
            if (v > 0x7f) return std::nullopt;
            out += char(v);
            i += 4;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return out;
}

// Access units of an Annex B stream: a new unit starts at an AUD, SPS, PPS or SEI that follows
// a slice, or at a slice whose first_mb_in_slice is 0 once the unit has a slice.
struct AccessUnit {
    std::vector<std::uint8_t> bytes;
    bool keyframe = false;
};

inline std::vector<AccessUnit> split_access_units(const std::vector<std::uint8_t>& stream) {
    std::vector<AccessUnit> out;
    AccessUnit cur;
    bool has_slice = false;
    for (auto nal : quillmar_webrtc::h264::split_annex_b(stream)) {
        std::uint8_t type = quillmar_webrtc::h264::nal_type(nal[0]);
        bool vcl = type >= 1 && type <= 5;
        bool starts = false;
        if (has_slice) {
            if (type == 9 || type == 7 || type == 8 || type == 6)
                starts = true;
            else if (vcl && nal.size() > 1 && (nal[1] & 0x80))
                starts = true;
        }
        if (starts) {
            out.push_back(std::move(cur));
            cur = {};
            has_slice = false;
        }
        cur.bytes.insert(cur.bytes.end(), {0, 0, 0, 1});
        cur.bytes.insert(cur.bytes.end(), nal.begin(), nal.end());
        if (type == 5) cur.keyframe = true;
        if (vcl) has_slice = true;
    }
    if (!cur.bytes.empty()) out.push_back(std::move(cur));
    return out;
}

} // namespace quillmar_interop
