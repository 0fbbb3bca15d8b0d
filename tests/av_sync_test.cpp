// The rule a clip's sound is judged by in the sync test (support/av_sync.hpp): each of its
// edges against ffmpeg alone's edge of the same flash, recorded at the same time, with the
// cues the rig misplaced for ffmpeg alone counted for neither; and how an edge is told which
// flash it answers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/av_sync.hpp"

namespace vc::test {
namespace {

// A recording's edges at cues `first` to `last`: `base_ms` plus a jitter of up to 2 ms of its
// own (`seed`), and the offsets of `changed` (ms) where it has them; NaN there: no edge.
std::vector<CueOffset> recording(std::int64_t first, std::int64_t last, double base_ms, int seed,
                                 const std::map<std::int64_t, double>& changed = {}) {
    std::vector<CueOffset> edges;
    for (std::int64_t cue = first; cue <= last; ++cue) {
        double ms = base_ms + static_cast<double>((cue * 7 + seed) % 5 - 2);
        if (const auto it = changed.find(cue); it != changed.end()) ms = it->second;
        if (!std::isnan(ms)) edges.push_back({cue, ms / 1e3});
    }
    return edges;
}

// The shape of a real run: ffmpeg alone records from before the flashes start to after the
// save (cues 0 to 35), the clip is the newest 30 s of the ring (cues 4 to 33), and ffmpeg
// alone's two recordings put the sound 15 ms apart, the truth between them. Where the rig
// puts an edge late, it does so for every recorder.
struct Case {
    const char* name;
    double clip_ms;
    std::map<std::int64_t, double> clip_changed, alone_changed, alsa_changed;
    bool in_step;
    std::vector<std::int64_t> dropped;
};

constexpr double kAloneMs = 80.0, kAlsaMs = 95.0;  // 87.5 between them
const double kNone = NAN;

const std::vector<Case> kCases = {
    {"a clip where ffmpeg alone puts its sound", 90.0, {}, {}, {}, true, {}},
    // The first failing run on a fresh machine: the rig put cue 10's sound some 50 ms late.
    {"an excursion of the rig, shared", 90.0, {{10, 143.4}}, {{10, 136.4}}, {{10, 151.4}}, true, {10}},
    {"a smaller shared excursion stays compared, and agrees", 90.0, {{10, 120.0}}, {{10, 110.0}}, {{10, 126.0}}, true,
     {}},
    // A cue all of them misread, one way in the clip and another in ffmpeg alone.
    {"a cue misread by both", 90.0, {{20, 222.6}}, {{20, -45.2}}, {{20, -30.0}}, true, {20}},
    {"a cue misplaced in one of ffmpeg alone's recordings", 90.0, {{20, 222.6}}, {}, {{20, 180.0}}, true, {20}},
    // The one that stays under kMisplacedByTheRig is held against ffmpeg alone's own.
    {"a steady 16 ms off, shared excursions of 40 to 80 ms included", 103.5,
     {{8, 153.5}, {15, 183.5}, {27, 143.5}},
     {{8, 130.0}, {15, 160.0}, {27, 120.0}},
     {{8, 145.0}, {15, 175.0}, {27, 135.0}},
     true,
     {8, 15}},
    {"cues ffmpeg alone has no edge for count for neither", 90.0, {}, {{4, kNone}, {5, kNone}}, {{33, kNone}}, true,
     {4, 5, 33}},
    {"an excursion in the clip alone", 90.0, {{10, 143.4}}, {}, {}, false, {}},
    {"an excursion in the clip where ffmpeg alone has a small one", 90.0, {{10, 160.0}}, {{10, 100.0}}, {{10, 115.0}},
     false, {}},
    {"a clip a steady 60 ms late", 147.5, {}, {}, {}, false, {}},
    {"a clip a steady 60 ms early", 27.5, {}, {}, {}, false, {}},
    // Each edge is near enough on its own, their median is not.
    {"a clip a steady 41 ms late", 128.0, {}, {}, {}, false, {}},
    {"ffmpeg alone misplaced most of the clip's cues", 90.0, {},
     {{4, 200.0}, {5, 200.0}, {6, 200.0}, {7, 200.0}, {8, 200.0}, {9, 200.0}, {10, 200.0}, {11, 200.0}},
     {{12, 200.0}, {13, 200.0}, {14, 200.0}, {15, 200.0}, {16, 200.0}, {17, 200.0}, {18, 200.0}, {19, 200.0}},
     false,
     {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
};

TEST(ClipSyncRule, EachEdgeOfTheClipAgainstFfmpegAlonesEdgeOfTheSameCue) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto compared = compare_cue_by_cue(recording(4, 33, c.clip_ms, 0, c.clip_changed),
                                                 recording(0, 35, kAloneMs, 1, c.alone_changed),
                                                 recording(0, 35, kAlsaMs, 3, c.alsa_changed));
        EXPECT_EQ(compared.dropped, c.dropped) << compared.text();
        EXPECT_EQ(compared.differences.size() + compared.dropped.size(), 30u) << compared.text();
        const auto fault = out_of_step(compared);
        EXPECT_EQ(!fault, c.in_step) << (fault ? *fault : compared.text());
    }
}

// Which flash an edge answers comes from where the schedule's first flash is taken to lie
// on the file's timeline; that place may be off by a good part of a second (a clip's, from
// the ring's list), but not the steps from edge to edge, which the picture shows.
TEST(ClipSyncRule, EdgesAnswerTheFlashesOfTheirPlaceOnTheSchedule) {
    const FlashSchedule schedule{2.0, 0.5, 0};
    constexpr double kFirstFlash = 3.0;  // on the file's timeline
    constexpr double kLag = 0.050, kSoundLate = 0.080;
    // The file holds flashes 4 to 9, the first without its rising edge (the file begins
    // during it).
    MediaEdges edges;
    for (int flash = 4; flash <= 9; ++flash) {
        const double at = kFirstFlash + 2.0 * flash + kLag;
        if (flash > 4) edges.picture.push_back({true, at});
        edges.picture.push_back({false, at + 0.5});
        if (flash > 4) edges.sound.push_back({true, at + kSoundLate});
        edges.sound.push_back({false, at + 0.5 + kSoundLate});
    }
    for (const double off : {0.0, -0.45, 0.45}) {
        SCOPED_TRACE("first flash taken to lie " + std::to_string(off) + " s off");
        const auto offsets = scheduled_offsets(edges, schedule, kFirstFlash + off);
        ASSERT_EQ(offsets.size(), 11u);
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            EXPECT_EQ(offsets[i].cue, static_cast<std::int64_t>(9 + i));
            EXPECT_NEAR(offsets[i].offset, kSoundLate, 1e-9);
        }
        EXPECT_NEAR(picture_lag(edges, schedule, kFirstFlash + off), kLag - off, 1e-9);
    }
}

}  // namespace
}  // namespace vc::test
