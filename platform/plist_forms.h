// The readers behind plist::parse, one file each, and what they share. Not part of the interface:
// only platform/plist*.cpp include it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/plist.h"

namespace quillmar_platform::plist::detail {

// plist_xml.cpp, through libplist.
std::optional<Value> parse_xml(std::string_view bytes);
// plist_binary.cpp; the plain-text form is plist::parse_openstep, in plist_openstep.cpp.
std::optional<Value> parse_binary(std::string_view bytes);
// Sets a key: a repeated key keeps its first place and its last value.
void dict_put(Dict& d, std::string key, Value value);

} // namespace quillmar_platform::plist::detail
