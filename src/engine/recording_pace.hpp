// How far the recording has fallen behind the clock. The recorder's ffmpeg writes the ring in
// the recording's own time, and on a machine too slow for the settings that time runs slower
// than the clock: the newest segment falls further behind every second, and a clip asked for
// now ends that long before now. The ring list says how far the recording has come (its
// newest segment's end); held against the clock when each new segment is first seen, the
// smallest difference is where the recording's time 0 lies when it keeps up (after ffmpeg's
// start, the first grab and the encoder's latency, all at once), and whatever a later segment
// lies beyond it is how far the recording has fallen behind. A late start (a display that
// gave no picture for a while) moves time 0 with it and counts for nothing. Pure: the caller
// passes the moments; owned by thread "engine", which looks at the list between commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "engine/encoder.hpp"
#include "engine/screens.hpp"

namespace vc {

class RecordingPace {
public:
    using Clock = std::chrono::steady_clock;

    // Told the first time the recording is this far behind.
    static constexpr double kFirstNotice = 5.0;
    // Told again each time it has fallen twice as far as when last told.
    static constexpr double kFurtherNotice = 2.0;
    // Caught up again, once it was told: a segment is listed a second after it begins, and
    // the look comes up to a quarter of a second after that.
    static constexpr double kCaughtUp = 2.0;

    struct Notice {
        enum class Kind : std::uint8_t { behind, caught_up };
        Kind kind = Kind::behind;
        std::uint32_t seconds = 0;  // how far behind (whole seconds, rounded down)
        bool operator==(const Notice&) const = default;
    };

    // A look at the ring list at `now`, whose newest segment ends `newest_end` seconds into
    // the recording. What the user is to be told, if anything.
    std::optional<Notice> look(Clock::time_point now, double newest_end);

    // How many seconds before `asked` a clip whose newest segment ends `newest_end` seconds
    // into the recording ends, beyond what a recording that keeps up leaves out (the second
    // not yet listed); 0 while nothing is known.
    double clip_behind(Clock::time_point asked, double newest_end) const;

private:
    double behind_at(Clock::time_point now, double newest_end) const;

    std::optional<Clock::time_point> time_zero_;
    double newest_end_ = -std::numeric_limits<double>::infinity();
    std::optional<double> told_;  // how far behind the user was last told, until it catches up
};

// What the user reads of a notice: how far behind, and what helps at these settings.
std::string pace_notice_text(const RecordingPace::Notice& notice, std::uint32_t fps, const Screen& screen,
                             Encoder encoder);

}  // namespace vc
