// A scripted engine for the driver's tests: outputs are queued by the test, calls are recorded.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rtc/engine_port.h"

namespace fake {

namespace we = quillmar_webrtc::engine;
using namespace quillmar_rtc::engine_port;
using quillmar_base::err;

// The whole fake engine lives here, so the test can keep its own pointer, script outputs and read
// what was recorded after the engine has been handed to the driver.
struct State {
    std::deque<we::Output> outputs;
    // Sent in a Timeout output whenever poll finds the queue empty; max means no time-out is
    // pending.
    we::Instant next_timeout = we::Instant::max();
    // Each handle_timeout moves the next time-out this far on (zero: it stays).
    we::Duration timeout_step{0};
    // The calls made, in order: "host <addr>", "offer", "answer <sdp>", "input", "timeout", "write
    // <id>" and "close". Tests compare against these strings.
    std::vector<std::string> calls;
    // Returned by remote_payload_types for any mid; it starts with a single payload type.
    std::vector<std::uint8_t> remote_pts{108};
    // While false, has_writer says no and write_frame returns nullopt without recording anything.
    bool writer = true;
    bool viable = true;
    // The channels that channel_open reports as open; any other id is closed.
    std::set<we::ChannelId> open;
    // While set, every channel_write fails with BufferFull before it is recorded.
    bool buffer_full = false;
    bool closed = false;
    // Each set_bwe_bounds pair, in the order given.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bounds;
    std::vector<quillmar_webrtc::ice::Candidate> remote;
    // Payloads and RTP times of successful frame writes, kept at the same index.
    std::vector<std::vector<std::uint8_t>> written;
    std::vector<std::uint64_t> rtp_times;
    // The sequence number of the last packet written: each frame takes a packet per started
    // kilobyte.
    std::uint64_t last_sequence = 0;
    // Failures on demand: the engine's error text for every input, time-out or poll while set,
    // and for the next `failed_writes` frame writes.
    std::optional<std::string> fail_input, fail_timeout, fail_poll, fail_write;
    // Counts down once per failed write; once it reaches zero, writes succeed again even though
    // fail_write is still set.
    int failed_writes = 1;
};

// Carries nothing: accept_answer ignores the pending offer it is given.
class Pending final : public PendingOffer {};

class Engine final : public EngineApi {
public:
    explicit Engine(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Result<void, Error> add_host_candidate(const SocketAddr& local) override {
        // A broadcast address is refused with a Candidate error and is not recorded as a call.
        if (local.ip.is_broadcast())
            return err(
                Error{Error::Kind::Candidate, "host candidate not allowed: " + local.to_string()});
        s_->calls.push_back("host " + local.to_string());
        return {};
    }
    Result<void, Error> add_remote_candidate(const quillmar_webrtc::ice::Candidate& c) override {
        s_->remote.push_back(c);
        return {};
    }
    Result<std::optional<std::pair<Offer, std::unique_ptr<PendingOffer>>>, Error>
    create_offer(const OfferSpec& spec) override {
        s_->calls.push_back("offer");
        // The SDP is a fixed minimal text; the channel ids follow the order of spec.channels.
        Offer o{"v=0\r\n", "0", {}};
        for (const auto& c : spec.channels)
            o.channel_ids.push_back(c.stream_id);
        std::unique_ptr<PendingOffer> p = std::make_unique<Pending>();
        return std::optional(std::make_pair(std::move(o), std::move(p)));
    }
    Result<void, AnswerError> accept_answer(std::unique_ptr<PendingOffer>,
                                            std::string_view sdp) override {
        s_->calls.push_back("answer " + std::string(sdp));
        // The call is recorded first, then any answer containing "unparsable" is refused with an
        // AnswerError whose flag is true.
        if (sdp.find("unparsable") != std::string_view::npos)
            return err(AnswerError{true, "line 1: no version"});
        return {};
    }
    Result<void, Error> handle_input(const SocketAddr&, const SocketAddr&,
                                     std::span<const std::uint8_t>, Instant) override {
        s_->calls.push_back("input");
        if (s_->fail_input) return err(Error{Error::Kind::Dtls, *s_->fail_input});
        return {};
    }
    Result<void, Error> handle_timeout(Instant now) override {
        s_->calls.push_back("timeout");
        if (s_->fail_timeout) return err(Error{Error::Kind::Srtp, *s_->fail_timeout});
        // With a zero step, next_timeout stays where it was, so poll keeps reporting the same
        // instant.
        if (s_->timeout_step.count()) s_->next_timeout = now + s_->timeout_step;
        return {};
    }
    StunCheck check_stun(std::span<const std::uint8_t> b) const override {
        // A second byte of 0xee marks the packet as malformed; any other value is accepted.
        return b[1] == 0xee ? StunCheck::Malformed : StunCheck::Accepted;
    }
    bool is_viable_remote(const SocketAddr&) const override { return s_->viable; }
    std::optional<quillmar_webrtc::ice::PairAddrs> nominated_pair() const override {
        return std::nullopt;
    }
    Result<we::Output, Error> poll() override {
        if (s_->fail_poll) return err(Error{Error::Kind::State, *s_->fail_poll});
        // An empty queue yields a Timeout rather than an error, so the driver sees an idle engine.
        if (s_->outputs.empty()) return we::Output(we::Timeout{s_->next_timeout});
        auto o = std::move(s_->outputs.front());
        s_->outputs.pop_front();
        return o;
    }
    bool has_writer(const Mid&) override { return s_->writer; }
    std::optional<Result<we::FrameSent, Error>>
    write_frame(const Mid&, std::uint8_t, Instant, std::uint64_t rtp,
                std::span<const std::uint8_t> data) override {
        if (!s_->writer) return std::nullopt;
        if (s_->fail_write && s_->failed_writes > 0) {
            --s_->failed_writes;
            return Result<we::FrameSent, Error>(err(Error{Error::Kind::Media, *s_->fail_write}));
        }
        s_->written.emplace_back(data.begin(), data.end());
        s_->rtp_times.push_back(rtp);
        const std::uint64_t first = s_->last_sequence + 1;
        // One packet per started kilobyte. From last_sequence 0, a 2500-byte frame takes
        // (2500+999)/1000 = 3 packets, so FrameSent is {1, 3} and the next frame starts at 4. An
        // empty frame leaves last_sequence as it was.
        s_->last_sequence += (data.size() + 999) / 1000;
        return Result<we::FrameSent, Error>(we::FrameSent{first, s_->last_sequence});
    }
    std::vector<std::uint8_t> remote_payload_types(const Mid&) const override {
        return s_->remote_pts;
    }
    bool channel_open(ChannelId id) const override { return s_->open.count(id) != 0; }
    Result<void, Error> channel_write(ChannelId id, bool, std::span<const std::uint8_t>) override {
        // Checked before recording, so a refused write leaves no "write" call.
        if (s_->buffer_full) return err(Error{Error::Kind::BufferFull, "full"});
        s_->calls.push_back("write " + std::to_string(id));
        return {};
    }
    bool bwe_enabled() const override { return true; }
    void set_bwe_bounds(std::uint64_t lo, std::uint64_t hi) override {
        s_->bounds.emplace_back(lo, hi);
    }
    // Only flags the state; is_closed reports the flag, and nothing else in the fake reads it.
    void close() override {
        s_->calls.push_back("close");
        s_->closed = true;
    }
    bool is_closed() const override { return s_->closed; }

private:
    std::shared_ptr<State> s_;
};

} // namespace fake
