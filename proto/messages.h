// Reading client messages: a size check on the raw bytes, then strict JSON into the typed
// message. What a message may hold is checked afterwards by the sanitisers (proto/validate.h).
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/result.h"
#include "proto/json.h"
#include "proto/limits.h"
#include "proto/messages/common.h"
#include "proto/messages/dc.h"
#include "proto/messages/ws.h"

namespace quillmar_proto::messages {

using quillmar_base::err;
using quillmar_base::Result;

// Json: the reader's fault, displayed "malformed message: {}". Limit: only the size check
// (TooLarge), displayed as the LimitError's own text.
class ParseError {
public:
    enum class Kind : std::uint8_t { Json, Limit };

    ParseError(json::Error e) : v_(std::move(e)) {}
    ParseError(limits::LimitError e) : v_(e) {}

    Kind kind() const { return v_.index() == 0 ? Kind::Json : Kind::Limit; }
    const json::Error* json_error() const { return std::get_if<json::Error>(&v_); }
    const limits::LimitError* limit_error() const { return std::get_if<limits::LimitError>(&v_); }

    friend bool operator==(const ParseError&, const ParseError&) = default;

private:
    std::variant<json::Error, limits::LimitError> v_;
};

std::string to_string(const ParseError& e);

// One WebSocket text frame (at most limits::MAX_WS_MESSAGE bytes).
Result<ws::WsClientMsg, ParseError> parse_ws_client(std::string_view text);
// One data-channel message (at most limits::MAX_DC_MESSAGE bytes each).
Result<dc::PtrMsg, ParseError> parse_ptr(std::string_view text);
Result<dc::InputMsg, ParseError> parse_input(std::string_view text);
Result<dc::CtlClientMsg, ParseError> parse_ctl_client(std::string_view text);

// The client's side of the wire: compact JSON that the parsers above read back to the same
// message (Unknown is written {"t":"unknown"}). For peers of the host written in C++ (tests).
std::string write_ws_client(const ws::WsClientMsg& m);
std::string write_ptr(const dc::PtrMsg& m);
std::string write_input(const dc::InputMsg& m);
std::string write_ctl_client(const dc::CtlClientMsg& m);

} // namespace quillmar_proto::messages

template <>
struct fmt::formatter<quillmar_proto::messages::ParseError> : fmt::formatter<std::string_view> {
    auto format(const quillmar_proto::messages::ParseError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(quillmar_proto::messages::to_string(e),
                                                        ctx);
    }
};
