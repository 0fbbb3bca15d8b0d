// Sound in step with the picture, judged from what a saved clip shows and plays: a tone and
// a white screen switched on and off together every 2 s through a whole clip, found again in
// the clip with its samples laid end to end as they play. The rig has a latency of its own
// (the tone's playback buffer, the sound server, the frame grid), so ffmpeg alone records the
// same screen and sound at the same time (twice, see SyncRig::WholeClip), and every edge of
// the clip is held against where it puts the same edge: a hiccup of the rig (the sound late
// in the sound server, a flash painted late) moves that edge for both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "support/av_sync.hpp"
#include "support/clip_timeline.hpp"

namespace vc {
namespace {

constexpr std::uint32_t kClipSeconds = 30;

// At 30 fps, then at 60 fps in a second engine of the same run (what a screen switch does):
// every edge of a whole clip, from its first second to its last, where ffmpeg alone puts the
// same edge (test::out_of_step), and a timeline without a gap where its segments meet.
TEST(ClipSync, EveryEdgeOfAWholeClipLiesWhereFfmpegAlonePutsIt) {
    test::SyncRig rig;
    // The first grab after the display and the sound server start is skewed for any
    // recorder: warm both up with a run that is not measured.
    (void)rig.reference(1);
    for (const int fps : {30, 60}) {
        SCOPED_TRACE(std::to_string(fps) + " fps");
        auto engine = rig.start_engine(kClipSeconds, fps);
        ASSERT_TRUE(engine) << engine.error();
        const auto measured = rig.whole_clip(*engine, kClipSeconds, fps);
        ASSERT_TRUE(measured) << measured.error();
        const auto compared = measured->compared();
        std::printf("%d fps, sound behind picture:\n  clip         %s\n  ffmpeg alone %s\n  ... on ALSA  %s\n"
                    "  clip less ffmpeg alone, cue by cue: %s\n"
                    "  picture behind its flashes: clip %+.3f s, ffmpeg alone %+.3f s, on ALSA %+.3f s\n",
                    fps, measured->clip.text().c_str(), measured->alone.text().c_str(),
                    measured->alone_alsa.text().c_str(), compared.text().c_str(), measured->clip.lag,
                    measured->alone.lag, measured->alone_alsa.lag);
        const auto fault = test::out_of_step(compared);
        EXPECT_FALSE(fault) << *fault;

        const auto timeline = test::clip_timeline(measured->info.path, fps);
        ASSERT_TRUE(timeline) << timeline.error();
        std::printf("  timeline: %s\n", timeline->text().c_str());
        EXPECT_TRUE(timeline->video.off.empty()) << timeline->text();
        EXPECT_TRUE(timeline->audio.off.empty()) << timeline->text();
        ASSERT_TRUE(measured->info.meta);
        EXPECT_NEAR(timeline->video.length, measured->info.meta->duration_s, 1.0 / fps) << timeline->text();
    }
}

// A steady tone through a whole clip: the clip plays it without a hole or a splice that
// ffmpeg alone on the same monitor, or a witness reading it beside them, does not have too
// (the tone's own player starves when the sound server stalls, and every recording has that
// hole, or a few close together); one more is let pass.
TEST(ClipSync, SteadyToneHasNoBreaksThatFfmpegAloneHasNot) {
    test::SyncRig rig;
    const auto breaks = rig.tone_breaks(20);
    ASSERT_TRUE(breaks) << breaks.error();
    std::printf("clip: %s\nffmpeg alone: %s\nwitness: %s\n", test::describe(breaks->clip).c_str(),
                test::describe(breaks->ffmpeg_alone).c_str(), test::describe(breaks->witness).c_str());
    EXPECT_LE(test::breaks_of_its_own(breaks->clip, {&breaks->ffmpeg_alone, &breaks->witness}), 1u)
        << test::describe(breaks->clip);
}

// A device that hands its sound over in blocks (a sound server with a long quantum, a
// network source) keeps all of it: a steady tone from a source that posts it 150 ms, then
// 300 ms at a time, recorded as the default device, has no more breaks in a whole clip than
// in ffmpeg alone recording the same source at the same time; one more is let pass, and the
// clip's holes where the tone's own writer handed its block over late count for neither
// (ffmpeg alone, laying the samples end to end, cannot show those).
TEST(ClipSync, DeviceThatDeliversInBlocksKeepsAllOfItsSound) {
    test::SyncRig rig;
    for (const auto block : {std::chrono::milliseconds(150), std::chrono::milliseconds(300)}) {
        SCOPED_TRACE(std::to_string(block.count()) + " ms blocks");
        const auto breaks = rig.block_tone_breaks(block, 15);
        ASSERT_TRUE(breaks) << breaks.error();
        std::printf("%lld ms blocks: clip: %s\nffmpeg alone: %s\nblocks handed over late: %zu, clip holes in them: %zu\n",
                    static_cast<long long>(block.count()), test::describe(breaks->clip).c_str(),
                    test::describe(breaks->ffmpeg_alone).c_str(), breaks->late_blocks,
                    breaks->clip_holes_of_late_blocks);
        EXPECT_LE(breaks->clip.count() - breaks->clip_holes_of_late_blocks, breaks->ffmpeg_alone.count() + 1)
            << test::describe(breaks->clip);
    }
}

// A device in blocks costs the other tracks nothing: beside a regular device, recorded as a
// track of its own, a device that hands a steady tone over 300, then 900 ms at a time. Each
// track of a whole clip has no more breaks than ffmpeg alone recording its source at the same
// time; one more is let pass.
TEST(ClipSync, DeviceInBlocksCostsTheOtherTrackNothing) {
    test::SyncRig rig;
    for (const auto block : {std::chrono::milliseconds(300), std::chrono::milliseconds(900)}) {
        SCOPED_TRACE(std::to_string(block.count()) + " ms blocks");
        const auto breaks = rig.two_track_breaks(block, 15);
        ASSERT_TRUE(breaks) << breaks.error();
        std::printf("%lld ms blocks:\n  regular track: clip: %s\n    ffmpeg alone: %s\n  track in blocks: clip: %s\n"
                    "    ffmpeg alone: %s\n    blocks handed over late: %zu, clip holes in them: %zu\n",
                    static_cast<long long>(block.count()), test::describe(breaks->regular.clip).c_str(),
                    test::describe(breaks->regular.ffmpeg_alone).c_str(), test::describe(breaks->in_blocks.clip).c_str(),
                    test::describe(breaks->in_blocks.ffmpeg_alone).c_str(), breaks->in_blocks.late_blocks,
                    breaks->in_blocks.clip_holes_of_late_blocks);
        // A block the rig's writer handed over late leaves a hole in the clip alone.
        for (const auto* track : {&breaks->regular, &breaks->in_blocks})
            EXPECT_LE(track->clip.count() - track->clip_holes_of_late_blocks, track->ffmpeg_alone.count() + 1)
                << test::describe(track->clip);
    }
}

}  // namespace
}  // namespace vc
