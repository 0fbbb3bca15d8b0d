/*
 * Turns repeated looks at the ring list's newest segment end into notices that the recording lags
 * the clock, and into how far a clip asked for now falls short. look anchors time 0 at the
 * earliest value of now minus newest_end over newly seen segments, and behind_at measures against
 * that anchor. clip_behind reads the same anchor without changing anything, so it gives 0 until
 * look has seen a segment.
 */
#include "engine/recording_pace.hpp"

#include <cmath>

#include "engine/format.hpp"

namespace vc {
namespace {

// Software encoders get the hardware encoder as one more suggestion in the notice.
bool is_software(Encoder encoder) { return encoder == Encoder::libx264 || encoder == Encoder::libopenh264; }

}  // namespace

double RecordingPace::behind_at(Clock::time_point now, double newest_end) const {
    if (!time_zero_) return 0.0;
    return std::chrono::duration<double>(now - *time_zero_).count() - newest_end;
}

std::optional<RecordingPace::Notice> RecordingPace::look(Clock::time_point now, double newest_end) {
    if (!std::isfinite(newest_end)) return std::nullopt;
    // Only the first look at a segment tells when it was listed; the later ones, while the
    // next one is under way, count the time since then as behind too, so that a recording
    // that stopped coming is told of as well.
    if (newest_end != newest_end_) {
        newest_end_ = newest_end;
        // Example: newest_end 3.0 first seen at 10 s puts time 0 at 7 s; newest_end 20.0 first
        // seen at 30 s gives 10 s, which is later and ignored, so behind is 30 − 7 − 20 = 3 s.
        const auto zero = now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(newest_end));
        if (!time_zero_ || zero < *time_zero_) time_zero_ = zero;
    }
    const double behind = behind_at(now, newest_end_);
    // Example: behind 5.3 tells 5 s, then nothing until 10.6, which tells 10 s; once told, a drop
    // below 2 s tells caught up and rearms the 5 s threshold.
    if (told_ ? behind >= *told_ * kFurtherNotice : behind >= kFirstNotice) {
        told_ = behind;
        return Notice{Notice::Kind::behind, static_cast<std::uint32_t>(std::floor(behind))};
    }
    if (told_ && behind < kCaughtUp) {
        told_.reset();
        return Notice{Notice::Kind::caught_up, 0};
    }
    return std::nullopt;
}

double RecordingPace::clip_behind(Clock::time_point asked, double newest_end) const {
    if (!std::isfinite(newest_end)) return 0.0;
    return std::max(0.0, behind_at(asked, newest_end));
}

std::string pace_notice_text(const RecordingPace::Notice& notice, std::uint32_t fps, const Screen& screen,
                             Encoder encoder) {
    if (notice.kind == RecordingPace::Notice::Kind::caught_up)
        return "the recording has caught up with the clock: a clip ends when it is asked for again";
    const std::string size = screen.width == 0 ? "the whole display" : format("{}x{}", screen.width, screen.height);
    return format("the recording is {} s behind the clock, and a clip ends that long before it is asked for: it does "
                  "not keep up with {} fps at {} ({}). {} helps",
                  notice.seconds, fps, size, encoder_name(encoder),
                  is_software(encoder) ? "A lower fps, a higher quality number or a hardware encoder"
                                       : "A lower fps or a higher quality number");
}

}  // namespace vc
