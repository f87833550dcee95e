// A scriptable pasteboard for tests: the working model, plus refused writes and a record of the
// calls made on it.
#pragma once

#include <atomic>
#include <memory>

#include "platform/pasteboard.h"

namespace quillmar_platform::testing {

class FakePasteboard : public pasteboard::MemoryPasteboard {
public:
    // While set, every set_string and set_data is refused (the pasteboard keeps what it had).
    void refuse_writes(bool on) { refuse_ = on; }
    // Another application writes text, moving the change count.
    void external_write(std::string_view text) {
        MemoryPasteboard::clear_contents();
        MemoryPasteboard::set_string(text, pasteboard::TYPE_STRING);
    }
    int clears() const { return clears_; }
    int writes() const { return writes_; }

    std::int64_t clear_contents() override {
        ++clears_;
        return MemoryPasteboard::clear_contents();
    }
    bool set_string(std::string_view text, std::string_view type) override {
        ++writes_;
        return !refuse_ && MemoryPasteboard::set_string(text, type);
    }
    bool set_data(std::string_view bytes, std::string_view type) override {
        ++writes_;
        return !refuse_ && MemoryPasteboard::set_data(bytes, type);
    }

private:
    std::atomic<bool> refuse_{false};
    std::atomic<int> clears_{0};
    std::atomic<int> writes_{0};
};

// Installs a fresh FakePasteboard as the general pasteboard for the life of the guard.
struct ScopedFakePasteboard {
    std::shared_ptr<FakePasteboard> fake = std::make_shared<FakePasteboard>();
    ScopedService<pasteboard::Pasteboard> installed{pasteboard::general_slot(), fake};
};

} // namespace quillmar_platform::testing
