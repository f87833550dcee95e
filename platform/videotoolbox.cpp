/*
 * Provides an H.264 compression session backed by x264: callers set properties, submit NV12
 * frames, and a worker thread encodes them one at a time and passes each result to the output
 * callback. Submitters and the worker share a queue of at most three pending frames, the property
 * set and a property version under mu_. Before each frame, the worker copies the properties and,
 * holding enc_mu_, reconfigures or reopens the encoder only when the version has changed. Output
 * samples carry length-prefixed NAL units and a format description built from the encoder's SPS
 * and PPS. The file also names property keys, picks an H.264 level, and holds the X264 service in
 * slot().
 */
#include "platform/videotoolbox.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <tuple>

extern "C" {
#include <x264.h>
}

#include "base/log.h"
#include "base/sync/blocking.h"

namespace quillmar_platform::videotoolbox {

namespace {

constexpr const char* TARGET = "quillmar_platform::videotoolbox";
// Frames a session holds before a submission waits for room, as the system's encoder does.
constexpr std::size_t MAX_PENDING = 3;

// Rows are in ascending idc, and every limit column is non-decreasing down the table, so
// h264_level_for's first match is the lowest level that fits.
struct Level {
    int idc;
    std::uint64_t max_mbps; // macroblocks per second
    std::uint64_t max_fs;   // macroblocks per frame
    std::uint64_t max_kbps; // baseline and main profiles
};
constexpr Level LEVELS[] = {
    {10, 1485, 99, 64},           {11, 3000, 396, 192},        {12, 6000, 396, 384},
    {13, 11880, 396, 768},        {20, 11880, 396, 2000},      {21, 19800, 792, 4000},
    {22, 20250, 1620, 4000},      {30, 40500, 1620, 10000},    {31, 108000, 3600, 14000},
    {32, 216000, 5120, 20000},    {40, 245760, 8192, 20000},   {41, 245760, 8192, 50000},
    {42, 522240, 8704, 50000},    {50, 589824, 22080, 135000}, {51, 983040, 36864, 240000},
    {52, 2073600, 36864, 240000},
};

// Formats into a fixed 512-byte buffer, so vsnprintf truncates longer messages. Trailing line
// breaks are stripped because x264 ends its lines with them.
void x264_log(void*, int level, const char* format, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    QLOG_DEBUG(TARGET, "x264", {"level", level}, {"message", text});
}

// Returns 0 for a non-numeric time or a non-positive timescale, and saturates at the int64 limits.
// For example, value 3 at timescale 90000 gives 3 × 1e6 / 90000 = 33.3, truncated to 33.
std::int64_t to_micros(coremedia::Time t) {
    if (!t.is_numeric() || t.timescale <= 0) return 0;
    long double us = static_cast<long double>(t.value) * 1000000.0L / t.timescale;
    if (us >= static_cast<long double>(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::int64_t>::max();
    if (us <= static_cast<long double>(std::numeric_limits<std::int64_t>::min()))
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(us);
}

// What the properties ask of the encoder.
struct Props {
    bool real_time = false;
    bool allow_reordering = true;
    std::optional<ProfileLevel> profile;
    bool speed_over_quality = false;
    bool max_power_efficiency = false;
    std::optional<std::int32_t> max_frame_delay;
    // In seconds; apply turns it into max_key_us_.
    std::optional<double> max_key_duration;
    std::optional<std::int32_t> max_key_interval;
    std::optional<std::int32_t> expected_fps;
    std::optional<std::int32_t> average_bitrate;              // bits per second
    std::optional<std::pair<double, double>> data_rate_limit; // bytes, seconds
};

// A frame accepted by encode_frame and waiting for the worker. pts_us has already been converted
// to microseconds, and ref is handed back to the callback unchanged.
struct Pending {
    corevideo::PixelBufferRef image;
    std::int64_t pts_us;
    coremedia::Time duration;
    bool force_key;
    std::uint64_t ref;
};

// Owns the x264 encoder and one worker thread. The encoder is opened lazily by apply, either from
// prepare_to_encode_frames or from the first frame the worker takes.
class X264Session final : public CompressionSession {
public:
    X264Session(int width, int height, bool low_latency, OutputCallback callback, void* context)
        : width_(width), height_(height), low_latency_(low_latency), callback_(callback),
          context_(context) {
        // Started in the body, after every member is initialized, so run() sees a ready mutex,
        // queue and property set.
        worker_ = std::thread([this] { run(); });
    }

    ~X264Session() override {
        // invalidate joins the worker before the encoder is closed, so no encode can still be
        // using enc_ when it is freed.
        invalidate();
        if (enc_) x264_encoder_close(enc_);
    }

    // Checks the value's alternative and range for the key, stores it in props_ and bumps
    // props_version_. The encoder sees the change only when apply next compares versions. A
    // rejected value returns ERROR_PARAMETER and leaves both the properties and the version
    // untouched.
    Status set_property(PropertyKey key, const PropertyValue& value) override {
        std::lock_guard lock(mu_);
        if (invalid_) return ERROR_INVALID_SESSION;
        auto* b = std::get_if<bool>(&value);
        auto* i = std::get_if<std::int32_t>(&value);
        auto* d = std::get_if<double>(&value);
        switch (key) {
        case PropertyKey::RealTime:
            if (!b) return ERROR_PARAMETER;
            props_.real_time = *b;
            break;
        case PropertyKey::AllowFrameReordering:
            if (!b) return ERROR_PARAMETER;
            props_.allow_reordering = *b;
            break;
        case PropertyKey::ProfileLevel: {
            auto* p = std::get_if<ProfileLevel>(&value);
            if (!p) return ERROR_PARAMETER;
            props_.profile = *p;
            break;
        }
        case PropertyKey::PrioritizeEncodingSpeedOverQuality:
            if (!b) return ERROR_PARAMETER;
            props_.speed_over_quality = *b;
            break;
        case PropertyKey::MaximizePowerEfficiency:
            if (!b) return ERROR_PARAMETER;
            props_.max_power_efficiency = *b;
            break;
        case PropertyKey::MaxFrameDelayCount:
            if (!i || *i < 0) return ERROR_PARAMETER;
            props_.max_frame_delay = *i;
            break;
        case PropertyKey::MaxKeyFrameIntervalDuration:
            // The negated comparison also rejects NaN, which a plain < 0 test would let through.
            if (!d || !(*d >= 0) || !std::isfinite(*d)) return ERROR_PARAMETER;
            props_.max_key_duration = *d;
            break;
        case PropertyKey::MaxKeyFrameInterval:
            if (!i || *i < 0) return ERROR_PARAMETER;
            props_.max_key_interval = *i;
            break;
        case PropertyKey::ExpectedFrameRate:
            // Zero is refused because build_params divides by the expected frame rate.
            if (!i || *i <= 0) return ERROR_PARAMETER;
            props_.expected_fps = *i;
            break;
        case PropertyKey::AverageBitRate:
            if (!i || *i <= 0) return ERROR_PARAMETER;
            props_.average_bitrate = *i;
            break;
        case PropertyKey::DataRateLimits: {
            auto* a = std::get_if<std::vector<Number>>(&value);
            if (!a || a->size() != 2) return ERROR_PARAMETER;
            // Each element may be any numeric alternative of Number; both are compared and stored
            // as double.
            auto num = [](const Number& n) {
                return std::visit([](auto v) { return static_cast<double>(v); }, n);
            };
            double bytes = num((*a)[0]), seconds = num((*a)[1]);
            // Rejects zero, negatives and NaN in either element.
            if (!(bytes > 0) || !(seconds > 0)) return ERROR_PARAMETER;
            props_.data_rate_limit = {{bytes, seconds}};
            break;
        }
        }
        // Every accepted call counts as a change, even one that repeats the current value, so the
        // next apply rebuilds its parameters.
        ++props_version_;
        return NO_ERR;
    }

    // Copies the properties under mu_ and then applies them holding only enc_mu_, so submitters
    // are not blocked on the queue while the encoder opens. Returns apply's status.
    Status prepare_to_encode_frames() override {
        Props props;
        std::uint64_t version;
        {
            std::lock_guard lock(mu_);
            if (invalid_) return ERROR_INVALID_SESSION;
            props = props_;
            version = props_version_;
        }
        std::lock_guard enc_lock(enc_mu_);
        return apply(props, version);
    }

    Status encode_frame(const corevideo::PixelBufferRef& image, coremedia::Time pts,
                        coremedia::Time duration, const std::optional<FrameOptions>& options,
                        std::uint64_t frame_ref, std::uint32_t* info_flags) override {
        if (info_flags) *info_flags = 0;
        // The format, plane count and size are checked before any waiting, so a bad frame never
        // takes a queue slot.
        if (!image || image->pixel_format() != corevideo::PIXEL_FORMAT_NV12_VIDEO_RANGE ||
            image->plane_count() != 2 || image->width() != std::size_t(width_) ||
            image->height() != std::size_t(height_) || !pts.is_numeric())
            return ERROR_PARAMETER;
        std::unique_lock lock(mu_);
        // Blocks the caller while three frames are pending. invalidate wakes it, and it then
        // returns ERROR_INVALID_SESSION.
        room_.wait(lock, [&] { return invalid_ || queue_.size() < MAX_PENDING; });
        if (invalid_) return ERROR_INVALID_SESSION;
        queue_.push_back(
            {image, to_micros(pts), duration, options && options->force_key_frame, frame_ref});
        work_.notify_one();
        // The result always arrives later through the callback, never from this call.
        if (info_flags) *info_flags = INFO_ASYNCHRONOUS;
        return NO_ERR;
    }

    // Returns once every accepted frame has had its callback run; the time argument is ignored.
    // busy_ covers a frame that has already left the queue but is still being encoded.
    Status complete_frames(coremedia::Time) override {
        std::unique_lock lock(mu_);
        idle_.wait(lock, [&] { return invalid_ || (queue_.empty() && !busy_); });
        return invalid_ ? ERROR_INVALID_SESSION : NO_ERR;
    }

    // Queued frames are dropped without callbacks. Every waiter is woken so that blocked
    // submitters and complete_frames return ERROR_INVALID_SESSION. The worker is joined unless
    // invalidate runs on the worker itself, for example from inside the callback, where a thread
    // cannot join itself.
    void invalidate() override {
        {
            std::lock_guard lock(mu_);
            invalid_ = true;
            queue_.clear();
        }
        work_.notify_all();
        room_.notify_all();
        idle_.notify_all();
        if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
    }

private:
    void run() {
        quillmar_base::sync::set_thread_name("quillmar-vtenc");
        std::unique_lock lock(mu_);
        for (;;) {
            work_.wait(lock, [&] { return invalid_ || !queue_.empty(); });
            if (invalid_) return;
            Pending job = std::move(queue_.front());
            queue_.pop_front();
            // Set before the lock is released so complete_frames cannot see an empty queue and an
            // idle worker between the pop and the encode.
            busy_ = true;
            // Properties are copied per frame, so a set_property call takes effect from the next
            // frame the worker takes.
            Props props = props_;
            std::uint64_t version = props_version_;
            lock.unlock();
            // One slot is now free, so one blocked encode_frame may proceed.
            room_.notify_one();

            coremedia::SampleBufferRef sample;
            std::uint32_t flags = INFO_ASYNCHRONOUS;
            Status status;
            {
                std::lock_guard enc_lock(enc_mu_);
                status = apply(props, version);
                if (status == NO_ERR) status = encode(job, sample);
            }
            // The worker drops its reference to the pixel buffer before the callback runs.
            job.image.reset();
            // An encode that succeeded but produced no output, which happens while x264 buffers,
            // is reported as a dropped frame.
            if (status == NO_ERR && !sample) flags |= INFO_FRAME_DROPPED;

            lock.lock();
            // A frame taken before invalidation gets no callback if the session was invalidated
            // while it was being encoded.
            bool deliver = !invalid_;
            lock.unlock();
            // A session being invalidated waits for this call to return, so the context is
            // still there.
            if (deliver) callback_(context_, job.ref, status, flags, sample);
            lock.lock();
            // Cleared only after the callback has returned, so complete_frames also waits for
            // delivery.
            busy_ = false;
            idle_.notify_all();
        }
    }

    // Brings the encoder in line with the properties; called with enc_mu_ held.
    Status apply(const Props& props, std::uint64_t version) {
        // With an open encoder and an unchanged version, nothing is rebuilt.
        if (enc_ && version == applied_version_) return NO_ERR;
        x264_param_t p;
        Status s = build_params(props, p);
        if (s != NO_ERR) return s;
        // Recomputed on every rebuild. A duration of 0 leaves it empty, which turns off time-based
        // key frames. The product is capped so it fits in int64: for example, 2.0 s gives
        // 2,000,000 µs.
        max_key_us_.reset();
        if (props.max_key_duration && *props.max_key_duration > 0)
            max_key_us_ =
                static_cast<std::int64_t>(std::min(*props.max_key_duration * 1e6, 9.2e18));
        if (enc_) {
            // Rate changes go through reconfiguration; anything else needs a new encoder.
            x264_param_t now;
            x264_encoder_parameters(enc_, &now);
            // Level, frame rate, key interval, rate method, whether a VBV exists, and the shape
            // must all match for a reconfiguration. A bitrate change that moves the level computed
            // in build_params therefore reopens the encoder.
            bool rate_only =
                now.i_fps_num == p.i_fps_num && now.i_fps_den == p.i_fps_den &&
                now.b_vfr_input == p.b_vfr_input && now.i_keyint_max == p.i_keyint_max &&
                now.i_level_idc == p.i_level_idc && now.rc.i_rc_method == p.rc.i_rc_method &&
                (now.rc.i_vbv_max_bitrate > 0) == (p.rc.i_vbv_max_bitrate > 0) &&
                applied_shape_ == shape(props);
            // A reconfiguration takes effect from the next frame encoded.
            if (rate_only && x264_encoder_reconfig(enc_, &p) == 0) {
                applied_version_ = version;
                return NO_ERR;
            }
            // A failed reconfiguration falls through to opening a fresh encoder with the new
            // parameters.
            x264_encoder_close(enc_);
            enc_ = nullptr;
        }
        enc_ = x264_encoder_open(&p);
        if (!enc_) return ERROR_COULD_NOT_FIND_VIDEO_ENCODER;
        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264_encoder_headers(enc_, &nals, &count) < 0) {
            x264_encoder_close(enc_);
            enc_ = nullptr;
            return ERROR_VIDEO_ENCODER_MALFUNCTION;
        }
        std::vector<std::vector<std::uint8_t>> sets;
        for (int k = 0; k < count; ++k) {
            // Only the SPS and PPS go into the format description. Each 4-byte length prefix is
            // cut off, so a set holds only its payload bytes.
            if (nals[k].i_type != NAL_SPS && nals[k].i_type != NAL_PPS) continue;
            if (nals[k].i_payload <= 4) continue;
            sets.emplace_back(nals[k].p_payload + 4, nals[k].p_payload + nals[k].i_payload);
        }
        format_ = std::make_shared<coremedia::FormatDescription>(std::move(sets), 4);
        applied_version_ = version;
        applied_shape_ = shape(props);
        // With a new encoder, encode's time-based key-frame check does nothing until an IDR has
        // been output again.
        last_idr_us_.reset();
        QLOG_DEBUG(TARGET, "x264 encoder opened", {"width", width_}, {"height", height_},
                   {"level", p.i_level_idc}, {"preset", preset(props)},
                   {"bitrate_kbps", p.rc.i_bitrate}, {"vbv_kbps", p.rc.i_vbv_max_bitrate},
                   {"fps", p.i_fps_num}, {"low_latency", low_latency_});
        return NO_ERR;
    }

    static const char* preset(const Props& props) {
        return props.speed_over_quality ? "ultrafast" : "veryfast";
    }

    // The properties that only a new encoder can take.
    static std::tuple<bool, int, bool> shape(const Props& props) {
        return {props.speed_over_quality,
                static_cast<int>(
                    props.profile.value_or(ProfileLevel::H264_ConstrainedBaseline_AutoLevel)),
                props.real_time};
    }

    // Starts from the preset with the zerolatency tune, then fixes the settings that keep one
    // frame in and at most one frame out. Rate control and the level are then derived from the
    // properties.
    Status build_params(const Props& props, x264_param_t& p) const {
        if (x264_param_default_preset(&p, preset(props), "zerolatency") < 0)
            return ERROR_COULD_NOT_FIND_VIDEO_ENCODER;
        p.pf_log = x264_log;
        p.i_log_level = X264_LOG_WARNING;
        p.i_width = width_;
        p.i_height = height_;
        p.i_csp = X264_CSP_NV12;
        // One thread and one slice per frame; no frame is held back.
        p.i_threads = 1;
        p.b_sliced_threads = 0;
        p.i_slice_count = 0;
        p.i_sync_lookahead = 0;
        p.rc.i_lookahead = 0;
        p.rc.b_mb_tree = 0;
        p.i_bframe = 0;
        p.b_annexb = 0;
        p.b_repeat_headers = 0;
        p.b_aud = 0;
        // A microsecond timebase, matching the pts_us values given to x264.
        p.i_timebase_num = 1;
        p.i_timebase_den = 1000000;
        p.vui.b_fullrange = 0;
        p.vui.i_colorprim = 1; // BT.709
        p.vui.i_transfer = 1;
        p.vui.i_colmatrix = 1;
        if (props.expected_fps) {
            p.i_fps_num = static_cast<std::uint32_t>(*props.expected_fps);
            p.i_fps_den = 1;
            p.b_vfr_input = 0;
        } else {
            p.i_fps_num = 30;
            p.i_fps_den = 1;
            p.b_vfr_input = 1; // rate control follows the timestamps
        }
        // An unset or zero interval means no interval limit.
        p.i_keyint_max = props.max_key_interval && *props.max_key_interval > 0
                             ? *props.max_key_interval
                             : X264_KEYINT_MAX_INFINITE;
        p.i_keyint_min = 1;
        p.i_scenecut_threshold = 0; // keyframes only on schedule or on request
        std::uint64_t cap_kbps = 0;
        if (props.average_bitrate) {
            // x264 keeps the average it was opened with through every reconfiguration; only its
            // VBV follows. So the VBV holds the average: it drains at the average, and its buffer
            // is what the data rate limit leaves above the average over the limit's window
            // (bursts of buffer + rate × window stay within the limit), at least one frame.
            double kbps = std::max(1, *props.average_bitrate / 1000);
            double buffer_kbit = kbps;
            cap_kbps = static_cast<std::uint64_t>(kbps);
            if (props.data_rate_limit) {
                auto [bytes, seconds] = *props.data_rate_limit;
                const double limit_kbit = bytes * 8 / 1000;
                kbps = std::min(kbps, limit_kbit / seconds);
                buffer_kbit = limit_kbit - kbps * seconds;
                cap_kbps = static_cast<std::uint64_t>(limit_kbit / seconds);
            }
            const double fps = props.expected_fps ? *props.expected_fps : 30.0;
            buffer_kbit = std::max(buffer_kbit, kbps / fps);
            p.rc.i_rc_method = X264_RC_ABR;
            p.rc.i_bitrate = static_cast<int>(std::clamp(kbps, 1.0, 2e9));
            p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
            p.rc.i_vbv_buffer_size = static_cast<int>(std::clamp(buffer_kbit, 1.0, 2e9));
        } else if (props.data_rate_limit) {
            auto [bytes, seconds] = *props.data_rate_limit;
            double kbps = bytes * 8 / seconds / 1000;
            p.rc.i_vbv_max_bitrate = static_cast<int>(std::clamp(kbps, 1.0, 2e9));
            p.rc.i_vbv_buffer_size = static_cast<int>(std::clamp(bytes * 8 / 1000, 1.0, 2e9));
            cap_kbps = static_cast<std::uint64_t>(p.rc.i_vbv_max_bitrate);
        }
        // Both baseline kinds map to x264's "baseline" profile.
        const char* profile = "baseline";
        switch (props.profile.value_or(ProfileLevel::H264_ConstrainedBaseline_AutoLevel)) {
        case ProfileLevel::H264_ConstrainedBaseline_AutoLevel:
        case ProfileLevel::H264_Baseline_AutoLevel:
            profile = "baseline";
            break;
        case ProfileLevel::H264_Main_AutoLevel:
            profile = "main";
            break;
        case ProfileLevel::H264_High_AutoLevel:
            profile = "high";
            break;
        }
        // A profile that conflicts with the parameters set above makes x264 fail here, and that is
        // reported as ERROR_PARAMETER.
        if (x264_param_apply_profile(&p, profile) < 0) return ERROR_PARAMETER;
        // The level is sized for 60 fps when no frame rate is expected, even though rate control
        // above assumes 30.
        double fps = props.expected_fps ? *props.expected_fps : 60.0;
        p.i_level_idc =
            h264_level_for(std::uint32_t(width_), std::uint32_t(height_), fps, cap_kbps);
        return NO_ERR;
    }

    // Encodes one frame into a sample; no sample when the encoder gave nothing for it.
    Status encode(const Pending& job, coremedia::SampleBufferRef& out) {
        auto& img = *job.image;
        // A pixel buffer that cannot be locked for reading is reported as ERROR_PARAMETER, without
        // an encode.
        if (img.lock_base_address(corevideo::LOCK_READ_ONLY) != corevideo::SUCCESS)
            return ERROR_PARAMETER;
        x264_picture_t in;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_NV12;
        in.img.i_plane = 2;
        for (int k = 0; k < 2; ++k) {
            in.img.plane[k] = img.base_address_of_plane(std::size_t(k));
            in.img.i_stride[k] = static_cast<int>(img.bytes_per_row_of_plane(std::size_t(k)));
        }
        in.i_pts = job.pts_us;
        bool key_due = job.force_key;
        // For example, with max_key_us_ at 2,000,000 and the last IDR at 1,000,000, a frame at
        // 3,000,000 is forced to be an IDR.
        if (max_key_us_ && last_idr_us_ && job.pts_us - *last_idr_us_ >= *max_key_us_)
            key_due = true;
        in.i_type = key_due ? X264_TYPE_IDR : X264_TYPE_AUTO;
        x264_picture_t pic_out;
        x264_nal_t* nals = nullptr;
        int count = 0;
        int size = x264_encoder_encode(enc_, &nals, &count, &in, &pic_out);
        // Unlocked right after the encode call, whatever its result.
        img.unlock_base_address(corevideo::LOCK_READ_ONLY);
        if (size < 0) return ERROR_VIDEO_ENCODER_MALFUNCTION;
        // Zero bytes means x264 produced nothing for this frame; out stays empty and the worker
        // flags the frame as dropped.
        if (size == 0) return NO_ERR;
        // With b_annexb off every payload already starts with its 4-byte length.
        std::vector<std::uint8_t> bytes;
        bytes.reserve(std::size_t(size));
        bool idr = false;
        for (int k = 0; k < count; ++k) {
            bytes.insert(bytes.end(), nals[k].p_payload, nals[k].p_payload + nals[k].i_payload);
            if (nals[k].i_type == NAL_SLICE_IDR) idr = true;
        }
        // Records the output picture's timestamp, which may differ from the input frame's.
        if (idr) last_idr_us_ = pic_out.i_pts;
        auto sample = std::make_shared<coremedia::SampleBuffer>();
        sample->data_buffer = std::make_shared<coremedia::BlockBuffer>(std::move(bytes));
        sample->format_description = format_;
        // Converts the microsecond pts back into a time with a timescale of 1,000,000.
        sample->presentation_time_stamp = coremedia::Time::make(pic_out.i_pts, 1000000);
        sample->duration = job.duration;
        out = std::move(sample);
        return NO_ERR;
    }

    const int width_;
    const int height_;
    const bool low_latency_;
    const OutputCallback callback_;
    void* const context_;

    std::mutex mu_; // the queue, the properties and the session's state
    // work_ wakes the worker, room_ wakes blocked submitters, and idle_ wakes complete_frames.
    std::condition_variable work_, room_, idle_;
    std::deque<Pending> queue_;
    bool busy_ = false;
    bool invalid_ = false;
    Props props_;
    // Starts above applied_version_, so the first apply can never match.
    std::uint64_t props_version_ = 1;

    std::mutex enc_mu_; // the encoder, taken by the worker per frame and by preparation
    x264_t* enc_ = nullptr;
    std::uint64_t applied_version_ = 0;
    // The shape the open encoder was built with; a reconfiguration never changes it.
    std::tuple<bool, int, bool> applied_shape_{};
    coremedia::FormatDescriptionRef format_;
    // The output pts, in microseconds, of the latest IDR the encoder produced.
    std::optional<std::int64_t> last_idr_us_;
    std::optional<std::int64_t> max_key_us_;

    std::thread worker_;
};

} // namespace

// Returns "?" for a value outside the enumeration.
std::string_view name(PropertyKey key) {
    switch (key) {
    case PropertyKey::RealTime:
        return "RealTime";
    case PropertyKey::AllowFrameReordering:
        return "AllowFrameReordering";
    case PropertyKey::ProfileLevel:
        return "ProfileLevel";
    case PropertyKey::PrioritizeEncodingSpeedOverQuality:
        return "PrioritizeEncodingSpeedOverQuality";
    case PropertyKey::MaximizePowerEfficiency:
        return "MaximizePowerEfficiency";
    case PropertyKey::MaxFrameDelayCount:
        return "MaxFrameDelayCount";
    case PropertyKey::MaxKeyFrameIntervalDuration:
        return "MaxKeyFrameIntervalDuration";
    case PropertyKey::MaxKeyFrameInterval:
        return "MaxKeyFrameInterval";
    case PropertyKey::ExpectedFrameRate:
        return "ExpectedFrameRate";
    case PropertyKey::AverageBitRate:
        return "AverageBitRate";
    case PropertyKey::DataRateLimits:
        return "DataRateLimits";
    }
    return "?";
}

int h264_level_for(std::uint32_t width, std::uint32_t height, double fps, std::uint64_t max_kbps) {
    // Width and height are rounded up to 16-pixel macroblocks. For example, 1920×1080 at 60 fps
    // with no cap gives 120 × 68 = 8160 macroblocks and 489,600 per second: level 40 fails on
    // rate, and 42 is the first that fits.
    std::uint64_t fs = (std::uint64_t(width) + 15) / 16 * ((std::uint64_t(height) + 15) / 16);
    double mbps = static_cast<double>(fs) * std::max(fps, 1.0);
    for (const auto& l : LEVELS) {
        if (fs <= l.max_fs && mbps <= static_cast<double>(l.max_mbps) && max_kbps <= l.max_kbps)
            return l.idc;
    }
    // When nothing fits, the highest level in the table is returned.
    return LEVELS[std::size(LEVELS) - 1].idc;
}

// Clears out first, so any failure leaves it empty. Only H.264 is accepted, with even sizes from
// 16 to 4096 and a non-null callback. The low-latency flag is stored and shows up only in the
// encoder-open log.
Status X264::create_compression_session(std::int32_t width, std::int32_t height,
                                        std::uint32_t codec,
                                        const std::optional<EncoderSpecification>& spec,
                                        OutputCallback callback, void* context,
                                        CompressionSessionRef& out) {
    out.reset();
    if (codec != CODEC_H264) return ERROR_COULD_NOT_FIND_VIDEO_ENCODER;
    if (!callback || width < 16 || height < 16 || width > 4096 || height > 4096 || width % 2 ||
        height % 2)
        return ERROR_PARAMETER;
    bool low_latency = spec && spec->enable_low_latency_rate_control;
    out = std::make_unique<X264Session>(width, height, low_latency, callback, context);
    return NO_ERR;
}

quillmar_platform::Service<Service>& slot() {
    // Created on the first call; its factory makes an X264 service.
    static quillmar_platform::Service<Service> s(
        []() -> std::shared_ptr<Service> { return std::make_shared<X264>(); });
    return s;
}

} // namespace quillmar_platform::videotoolbox
