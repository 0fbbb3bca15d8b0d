// Whole clips from every kind of recording the settings and the machines allow: the highest
// frame rates, a rate whose frame is no whole number of 90 kHz ticks (165 fps: its frames
// stand 545 and 546 ticks by turns) with the default replay, a ring encoded with B-frames (as h264_vaapi makes by default; forced here on
// libx264 by a stand-in ffmpeg, since there is no GPU), and screens of an odd size. Each
// records a real Xvfb screen with one sound track for a real engine and saves twice: in the
// recording's first seconds (the clip holds its first segment) and after the ring has come
// round. Each save must keep the first clip it joins, whole: every frame of its segments,
// as long as they are listed, and a timeline without a step where they meet.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "engine/engine.hpp"
#include "engine/ring_list.hpp"
#include "support/clip_timeline.hpp"
#include "support/environment.hpp"
#include "support/logging_ffmpeg.hpp"
#include "support/pulse_server.hpp"
#include "support/xvfb.hpp"

namespace vc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The recording's first segment is listed from its first sound, one AAC frame (1024
// samples) before its first picture.
constexpr double kAacFrame = 1024.0 / 48000.0;

struct Recording {
    const char* name;
    int fps;
    const char* screen;  // Xvfb's
    bool b_frames = false;
    bool whole_display = false;  // xrandr fails: the whole display is recorded
    std::uint32_t replay_seconds = 10;
};

std::ostream& operator<<(std::ostream& out, const Recording& recording) { return out << recording.name; }

class WholeClips : public ::testing::TestWithParam<Recording> {
protected:
    test::TempDir home;
    test::XvfbServer xvfb{GetParam().screen};
    test::LoggingFfmpeg ffmpeg{GetParam().b_frames};
    test::TempDir failing_xrandr;
    test::ScopedEnv env{{"HOME", home.path().string()},
                        {"XDG_CACHE_HOME", std::nullopt},
                        {"DISPLAY", xvfb.display()},
                        {"VANTREL_FFMPEG", ffmpeg.dir().string()}};
    std::filesystem::path ring = home / ".cache/vantrelclips/ring";
    EncoderProbes probes;

    std::vector<Segment> listed() const { return parse_ring_list(test::read_file(ring / "ring.csv")); }

    // Waits (at most two minutes) until the ring's list says `ready`.
    bool wait_for_ring(const std::function<bool(const std::vector<Segment>&)>& ready) const {
        const auto deadline = Clock::now() + 120s;
        while (!ready(listed())) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    std::size_t joins() const {
        std::size_t count = 0;
        for (const auto& call : ffmpeg.calls()) count += std::find(call.begin(), call.end(), "concat") != call.end();
        return count;
    }

    // One save; the engine's messages are printed (a refused save says why).
    std::optional<ClipInfo> save(Engine& engine) const {
        engine.commands.send(command::Save{0ns, Origin::manual});
        const auto deadline = Clock::now() + 90s;
        while (true) {
            auto received = engine.events.recv_until(deadline);
            auto* event = std::get_if<EngineEvent>(&received);
            if (!event) return std::nullopt;
            if (auto* saved = std::get_if<event::ClipSaved>(event)) return saved->clip;
            if (auto* message = std::get_if<event::Message>(event)) {
                std::printf("engine message: %s\n", message->text.c_str());
                if (message->text.starts_with("saving replay")) return std::nullopt;
            }
        }
    }

    // The clip holds every frame of its segments, as long as they are listed, with no step
    // where they meet. The recording's first segment (`early`) is listed from its first
    // sound, before its first picture by an AAC frame, or by the two frames that B-frames
    // hold back. A ring with B-frames is the one exception to the steps: its join lays the
    // segments apart by their sound, in both streams, by up to about an AAC frame.
    void expect_whole(const ClipInfo& clip, bool early) const {
        const Recording& recording = GetParam();
        const auto timeline = test::clip_timeline(clip.path, recording.fps);
        ASSERT_TRUE(timeline) << timeline.error();
        ASSERT_TRUE(clip.meta);
        const double listed = clip.meta->duration_s;
        const double frames = listed * recording.fps;
        const double lead = early ? std::max(kAacFrame * recording.fps, recording.b_frames ? 2.0 : 0.0) : 0.0;
        std::printf("  %.3f s listed (%.1f frames): %s\n", listed, frames, timeline->text().c_str());
        const auto held = static_cast<double>(timeline->video.packets);
        EXPECT_GE(held, frames - lead - 0.5) << timeline->text();
        EXPECT_LE(held, frames + 0.5) << timeline->text();
        EXPECT_NEAR(timeline->audio.length, listed, 2 * kAacFrame) << timeline->text();
        if (recording.b_frames) {
            EXPECT_NEAR(timeline->video.length, listed, 2 * kAacFrame) << timeline->text();
            return;
        }
        EXPECT_NEAR(timeline->video.length, listed - lead / recording.fps, 1.0 / recording.fps) << timeline->text();
        EXPECT_TRUE(timeline->video.off.empty()) << timeline->text();
        EXPECT_TRUE(timeline->audio.off.empty()) << timeline->text();
    }
};

TEST_P(WholeClips, SavedAtTheStartAndAfterTheRingCameRound) {
    const Recording& recording = GetParam();
    test::PulseServer pulse;
    home.write(".asoundrc", test::PulseServer::alsa_config());
    if (recording.whole_display) {
        const auto script = failing_xrandr.write("xrandr", "#!/bin/sh\nexit 1\n");
        ::chmod(script.c_str(), 0755);
        env.set("PATH", failing_xrandr.path().string() + ":" + std::getenv("PATH"));
    }
    Config settings = default_config();
    settings.encoder = "libx264";
    settings.fps = static_cast<std::uint32_t>(recording.fps);
    settings.replay_seconds = recording.replay_seconds;
    settings.clips_dir = home / "clips";
    // The null sink's monitor: a device that delivers every few milliseconds.
    settings.tracks = {Track{.name = "Desktop", .source = TrackSource::Output, .device = "vc_desk"}};

    auto spawned = spawn_engine(settings, probes);
    ASSERT_TRUE(spawned) << format_engine_error(spawned.error());
    Engine engine = std::move(*spawned);

    // Early: the clip holds the recording's first segment, listed from its first sound.
    ASSERT_TRUE(wait_for_ring([](const auto& segments) { return segments.size() >= 8; })) << "no segments";
    const auto early = save(engine);
    ASSERT_TRUE(early) << "the early save was refused";
    EXPECT_EQ(joins(), 1u) << "the early save joined again";
    std::printf("early clip:\n");
    expect_whole(*early, true);

    // After the ring came round: seg_00000 holds the second after the last of the ring.
    const double wrapped = recording.replay_seconds + 10 + 1;
    ASSERT_TRUE(wait_for_ring([&](const auto& segments) { return !segments.empty() && segments.back().end > wrapped; }))
        << "the ring never came round";
    const auto late = save(engine);
    ASSERT_TRUE(late) << "the save after the ring came round was refused";
    EXPECT_EQ(joins(), 2u) << "the save after the ring came round joined again";
    std::printf("clip after the ring came round:\n");
    expect_whole(*late, false);

    if (std::string_view(recording.screen) == "1279x719x24") {
        EXPECT_EQ(test::video_stream_entries(late->path, "width,height", 'x'), "1278x718");
    }
    engine.commands.send(command::Stop{});
}

INSTANTIATE_TEST_SUITE_P(EveryRecording, WholeClips,
                         ::testing::Values(Recording{"fps144", 144, "640x360x24"}, Recording{"fps240", 240, "640x360x24"},
                                           Recording{"fps165", 165, "640x360x24", false, false, 30},
                                           Recording{"BFrames", 60, "640x360x24", true},
                                           Recording{"OddScreen", 30, "1279x719x24"},
                                           Recording{"OddWholeDisplay", 30, "1279x719x24", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vc
