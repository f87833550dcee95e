// Dispatch serial queues: blocks run one at a time, in the order they were queued, on one thread
// of the queue's own, named after the queue's label (cut to the 15 bytes Linux allows).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillmar_platform::dispatch {

enum class Qos : std::uint8_t { Background, Utility, Default, UserInitiated, UserInteractive };

class Queue {
public:
    // A serial queue; its thread starts with it.
    static std::shared_ptr<Queue> create_serial(std::string label, Qos qos);

    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    // Runs the blocks still queued, then ends the thread. Released from one of its own blocks,
    // the queue finishes that block and what is queued after it on its own.
    ~Queue();

    void async(std::function<void()> block);
    // Runs the block on the queue after everything queued before it, and waits for it; a block
    // of the queue itself runs it at once instead of waiting for itself.
    void sync(const std::function<void()>& block);

    const std::string& label() const { return label_; }
    Qos qos() const { return qos_; }
    // Whether the calling thread is this queue's.
    bool is_current() const;

private:
    struct State;
    Queue(std::string label, Qos qos);

    std::string label_;
    Qos qos_;
    std::shared_ptr<State> state_;
};
using QueueRef = std::shared_ptr<Queue>;

} // namespace quillmar_platform::dispatch
