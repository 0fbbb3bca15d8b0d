// How far the recording lags the clock, on a scripted clock: a ring list that grows by one
// segment as each second of the recording is done, looked at every quarter of a second as
// the engine does. A recording that keeps up is never told of, whatever its start; one that
// falls behind is told once, again when it has fallen twice as far, and when it catches up.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "engine/recording_pace.hpp"

namespace vc {
namespace {

using Clock = RecordingPace::Clock;
using Kind = RecordingPace::Notice::Kind;

constexpr double kLookEvery = 0.25;

Clock::time_point at(double seconds) {
    return Clock::time_point{} + std::chrono::hours(1) +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct Told {
    double when;
    Kind kind;
    std::uint32_t seconds;
};

// `recorded(t)`: how many seconds of the recording are done at t (nullopt: none listed yet).
// The list names whole segments; the first ends 21 ms past its second, as a sound
// recording's does.
std::vector<Told> look_until(RecordingPace& pace, double end, const std::function<std::optional<double>(double)>& recorded) {
    std::vector<Told> told;
    for (double t = 0; t <= end; t += kLookEvery) {
        const auto done = recorded(t);
        if (!done || *done < 1.0) continue;
        const double newest_end = std::floor(*done) + 0.021333;
        if (const auto notice = pace.look(at(t), newest_end)) told.push_back({t, notice->kind, notice->seconds});
    }
    return told;
}

TEST(RecordingPace, KeepingUpIsNeverTold) {
    struct Case {
        const char* what;
        std::function<std::optional<double>(double)> recorded;
    };
    const Case cases[] = {
        {"from the start", [](double t) { return t; }},
        {"after a start of a second and a half", [](double t) { return t - 1.5; }},
        {"after a display that gave no picture for a minute",
         [](double t) { return t < 60 ? std::nullopt : std::optional(t - 60); }},
        {"held up a second every ten (sound that comes late)",
         [](double t) { return std::fmod(t, 10.0) < 1.0 ? std::floor(t / 10.0) * 10.0 - 1.0 : t - 1.0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingPace pace;
        EXPECT_TRUE(look_until(pace, 600, c.recorded).empty());
        EXPECT_LT(pace.clip_behind(at(600), *c.recorded(600)), 1.5);
    }
}

TEST(RecordingPace, FallingBehindIsToldOnceThenAsItDoublesAndWhenCaughtUp) {
    RecordingPace pace;
    // Half speed for 100 s, then four times as fast as the clock until it has caught up.
    const auto recorded = [](double t) { return t <= 100 ? t / 2 : std::min(t, 50 + (t - 100) * 4); };
    const auto told = look_until(pace, 200, recorded);
    ASSERT_EQ(told.size(), 5u);
    const Kind behind = Kind::behind;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(told[i].kind, behind);
        const double wanted = 5.0 * std::pow(2.0, i);  // 5, 10, 20, 40 s behind
        EXPECT_GE(told[i].seconds, wanted - 1);
        EXPECT_LE(told[i].seconds, wanted + 1);
        EXPECT_NEAR(told[i].when, 2 * wanted, 3.0);  // half speed: as many seconds in again
    }
    EXPECT_EQ(told[4].kind, Kind::caught_up);
    EXPECT_NEAR(told[4].when, 100 + 50 / 3.0, 1.0);

    // A clip asked for while it was behind ends that long before the moment.
    RecordingPace slow;
    look_until(slow, 60, [](double t) { return t / 2; });
    EXPECT_NEAR(slow.clip_behind(at(60), 30.021333), 30.0, 1.5);
}

// Between segments the time since the newest was listed counts too: a recording that no
// longer comes at all falls behind as fast as the clock runs.
TEST(RecordingPace, ARecordingThatStopsComingIsTold) {
    RecordingPace pace;
    const auto told = look_until(pace, 31, [](double t) { return std::min(t, 10.0); });
    ASSERT_EQ(told.size(), 3u);
    for (std::size_t i = 0; i < told.size(); ++i) {
        EXPECT_EQ(told[i].kind, Kind::behind);
        EXPECT_EQ(told[i].seconds, 5u << i);
        EXPECT_NEAR(told[i].when, 10.0 + (5 << i), 0.5);
    }
}

TEST(RecordingPace, WhatTheUserReads) {
    const RecordingPace::Notice behind{Kind::behind, 12};
    const Screen screen{"DP-1", 0, 1920, 1080, 0, 0, true};
    EXPECT_EQ(pace_notice_text(behind, 165, screen, Encoder::libx264),
              "the recording is 12 s behind the clock, and a clip ends that long before it is asked for: it does not "
              "keep up with 165 fps at 1920x1080 (libx264). A lower fps, a higher quality number or a hardware "
              "encoder helps");
    EXPECT_EQ(pace_notice_text(behind, 60, Screen{"X screen", 0, 0, 0, 0, 0, true}, Encoder::h264_vaapi),
              "the recording is 12 s behind the clock, and a clip ends that long before it is asked for: it does not "
              "keep up with 60 fps at the whole display (h264_vaapi). A lower fps or a higher quality number helps");
    EXPECT_EQ(pace_notice_text({Kind::caught_up, 0}, 60, screen, Encoder::libx264),
              "the recording has caught up with the clock: a clip ends when it is asked for again");
}

}  // namespace
}  // namespace vc
