// The general pasteboard: typed contents and a change count.
//
// The model of the Mac's general pasteboard that the clipboard service writes and reads. Contents
// are kept per type; the change count is a signed 64-bit counter that moves on every write, by
// whoever writes. Text is exchanged as UTF-8.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/service.h"

namespace quillmar_platform::pasteboard {

// The standard plain-text type.
inline constexpr std::string_view TYPE_STRING = "public.utf8-plain-text";
// An image type, for contents that are not text.
inline constexpr std::string_view TYPE_PNG = "public.png";

class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    virtual std::int64_t change_count() = 0;
    // Drops every type the pasteboard holds; returns the new change count.
    virtual std::int64_t clear_contents() = 0;
    // Puts a string for a type; false when the pasteboard refuses it.
    virtual bool set_string(std::string_view text, std::string_view type) = 0;
    // Puts raw bytes for a type; false when the pasteboard refuses them.
    virtual bool set_data(std::string_view bytes, std::string_view type) = 0;
    // The string held for a type; none when the type is absent or its bytes are not text.
    virtual std::optional<std::string> string_for_type(std::string_view type) = 0;
};

// The Linux model: contents in memory, shared by everything in the process. A string that is not
// valid UTF-8 cannot become a system string and is refused, as on the Mac.
class MemoryPasteboard : public Pasteboard {
public:
    std::int64_t change_count() override;
    std::int64_t clear_contents() override;
    bool set_string(std::string_view text, std::string_view type) override;
    bool set_data(std::string_view bytes, std::string_view type) override;
    std::optional<std::string> string_for_type(std::string_view type) override;

protected:
    bool store(std::string_view bytes, std::string_view type);

    std::mutex mu_;
    std::int64_t count_ = 0;
    std::map<std::string, std::string, std::less<>> items_;
};

// The general pasteboard of the process.
Service<Pasteboard>& general_slot();
inline std::shared_ptr<Pasteboard> general() {
    return general_slot().get();
}

} // namespace quillmar_platform::pasteboard
