// The segment-ring recorder's command line for the settings, encoder, screen and tracks.
#include <gtest/gtest.h>

#include <sstream>

#include "engine/ring_args.hpp"
#include "support/environment.hpp"

namespace vc {
namespace {

// Joins the arguments with single spaces, so each case reads as one line. An empty argument still
// adds its separator: the empty-DISPLAY case expects "-i  -filter_complex" with two spaces.
// Arguments that hold spaces can't be told apart here, so tests of argument boundaries check the
// vector itself.
std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& arg : args) text += (text.empty() ? "" : " ") + arg;
    return text;
}

// Sets only the name and whether the track is enabled. Every other Track field keeps its default.
Track track(std::string name, bool enabled = true) {
    Track t;
    t.name = std::move(name);
    t.enabled = enabled;
    return t;
}

// Every test screen shares the name "DP-1" and the other fixed fields. Only the size and the
// offset vary between cases.
Screen screen(std::uint32_t width, std::uint32_t height, std::int32_t x, std::int32_t y) {
    return Screen{"DP-1", 0, width, height, x, y, true};
}

TEST(RingArgs, Table) {
    Config defaults;
    defaults.tracks = {track("Microphone")};
    Config silent = defaults;
    silent.tracks.clear();
    Config two = defaults;
    two.tracks = {track("Mic"), track("Off", false), track("Desktop")};
    two.fps = 24;
    // The expected -segment_wrap and -segment_list_size follow replay_seconds as R+10 and R+2.
    // With R=5 they are 15 and 7, and with R=600 they are 610 and 602. The shared ring60 tail
    // shows 40 and 32 for the remaining configs.
    Config shortest = silent;
    shortest.replay_seconds = 5;
    shortest.fps = 30;
    shortest.quality = 40;
    Config fastest = silent;
    fastest.fps = 240;
    Config longest = silent;
    longest.replay_seconds = 600;

    // The libx264 output options at 60 fps. -g equals the fps, so the 24 and 240 fps cases spell
    // theirs out with -g 24 and -g 240.
    const std::string x264_60 = "-r 60 -frame_drop_threshold 0.5 -c:v libx264 -preset ultrafast -tune zerolatency -crf 23 -pix_fmt yuv420p -g 60";
    const std::string ring60 = "-f segment -segment_time 1 -segment_format mpegts -reset_timestamps 1 "
                               "-segment_wrap 40 -segment_list /r/ring.csv -segment_list_type csv "
                               "-segment_list_size 32 /r/seg_%05d.ts";
    struct Case {
        const char* what;
        Config config;
        Encoder encoder;
        std::filesystem::path ring;
        Screen screen;
        std::optional<std::string> display;
        std::string args;
    };
    // The grab input gets -thread_queue_size only when there are tracks. Each enabled track takes
    // two channels of the one f32le pipe: the two-track case reads -ac 4, and its second track
    // pans c2 and c3. A disabled track is skipped, and the [tN] labels stay contiguous. The
    // fallback screen drops -video_size and the offset and crops to even sizes in the filter
    // instead. An odd 1279x719 screen is trimmed to 1278x718 and keeps its offset.
    const std::vector<Case> cases{
        {"defaults, one track", defaults, Encoder::libx264, "/r", screen(2560, 1440, 0, 0), ":0",
         "-f x11grab -draw_mouse 1 -framerate 60 -fpsprobesize 0 -thread_queue_size 16 -video_size 2560x1440 -i :0+0,0 "
         "-thread_queue_size 1024 -probesize 32 -f f32le -ar 48000 -ac 2 -i pipe:0 -filter_complex [0:v]format=yuv420p[v];[1:a]pan=stereo|c0=c0|c1=c1[t0] "
         "-map [v] -map [t0] " + x264_60 + " -c:a aac -b:a 160k " + ring60},
        {"no track", silent, Encoder::libx264, "/r", screen(2560, 1440, 0, 0), ":0",
         "-f x11grab -draw_mouse 1 -framerate 60 -fpsprobesize 0 -video_size 2560x1440 -i :0+0,0 "
         "-filter_complex [0:v]format=yuv420p[v] -map [v] " + x264_60 + " " + ring60},
        {"two tracks and a disabled one", two, Encoder::libx264, "/r", screen(1920, 1080, 1920, 0), ":1",
         "-f x11grab -draw_mouse 1 -framerate 24 -fpsprobesize 0 -thread_queue_size 30 -video_size 1920x1080 -i :1+1920,0 "
         "-thread_queue_size 1024 -probesize 32 -f f32le -ar 48000 -ac 4 -i pipe:0 -filter_complex [0:v]format=yuv420p[v];"
         "[1:a]pan=stereo|c0=c0|c1=c1[t0];[1:a]pan=stereo|c0=c2|c1=c3[t1] -map [v] -map [t0] -map [t1] "
         "-r 24 -frame_drop_threshold 0.5 -c:v libx264 -preset ultrafast -tune zerolatency -crf 23 -pix_fmt yuv420p -g 24 "
         "-c:a aac -b:a 160k " + ring60},
        {"vaapi, fallback screen, DISPLAY unset", defaults, Encoder::h264_vaapi, "/r", fallback_screen(),
         std::nullopt,
         "-f x11grab -draw_mouse 1 -framerate 60 -fpsprobesize 0 -thread_queue_size 8 -i :0 -vaapi_device /dev/dri/renderD128 "
         "-thread_queue_size 1024 -probesize 32 -f f32le -ar 48000 -ac 2 -i pipe:0 -filter_complex "
         "[0:v]crop=trunc(iw/2)*2:trunc(ih/2)*2:0:0,format=nv12,hwupload[v];"
         "[1:a]pan=stereo|c0=c0|c1=c1[t0] -map [v] -map [t0] -r 60 -frame_drop_threshold 0.5 -c:v h264_vaapi -qp 23 -bf 0 -g 60 -c:a aac -b:a 160k " +
             ring60},
        {"R=5, negative offsets, display with screen number", shortest, Encoder::libx264, "/r",
         screen(1280, 720, -1280, -4), "host:10.0",
         "-f x11grab -draw_mouse 1 -framerate 30 -fpsprobesize 0 -video_size 1280x720 -i host:10.0+-1280,-4 "
         "-filter_complex [0:v]format=yuv420p[v] -map [v] "
         "-r 30 -frame_drop_threshold 0.5 -c:v libx264 -preset ultrafast -tune zerolatency -crf 40 -pix_fmt yuv420p -g 30 "
         "-f segment -segment_time 1 -segment_format mpegts -reset_timestamps 1 -segment_wrap 15 "
         "-segment_list /r/ring.csv -segment_list_type csv -segment_list_size 7 /r/seg_%05d.ts"},
        {"odd-sized screen at 240 fps: the largest even area of it", fastest, Encoder::libx264, "/r",
         screen(1279, 719, 1, 0), ":0",
         "-f x11grab -draw_mouse 1 -framerate 240 -fpsprobesize 0 -video_size 1278x718 -i :0+1,0 "
         "-filter_complex [0:v]format=yuv420p[v] -map [v] "
         "-r 240 -frame_drop_threshold 0.5 -c:v libx264 -preset ultrafast -tune zerolatency -crf 23 -pix_fmt yuv420p -g 240 " +
             ring60},
        {"R=600, '%' in the ring directory, empty DISPLAY", longest, Encoder::libx264, "/tmp/100%/ring",
         fallback_screen(), "",
         "-f x11grab -draw_mouse 1 -framerate 60 -fpsprobesize 0 -i  -filter_complex "
         "[0:v]crop=trunc(iw/2)*2:trunc(ih/2)*2:0:0,format=yuv420p[v] -map [v] " + x264_60 +
             " -f segment -segment_time 1 -segment_format mpegts -reset_timestamps 1 -segment_wrap 610 "
             "-segment_list /tmp/100%/ring/ring.csv -segment_list_type csv -segment_list_size 602 "
             "/tmp/100%%/ring/seg_%05d.ts"},
        {"non-UTF-8 ring directory and DISPLAY", silent, Encoder::libx264, "/tmp/r\xff", fallback_screen(),
         ":5\xff",
         "-f x11grab -draw_mouse 1 -framerate 60 -fpsprobesize 0 -i :0 -filter_complex "
         "[0:v]crop=trunc(iw/2)*2:trunc(ih/2)*2:0:0,format=yuv420p[v] -map [v] " + x264_60 +
             " -f segment -segment_time 1 -segment_format mpegts -reset_timestamps 1 -segment_wrap 40 "
             "-segment_list /tmp/r\xef\xbf\xbd/ring.csv -segment_list_type csv -segment_list_size 32 "
             "/tmp/r\xef\xbf\xbd/seg_%05d.ts"},
    };
    for (const Case& c : cases) {
        // Sets DISPLAY for this case only, and std::nullopt unsets it. Unset and non-UTF-8 values
        // come out as ":0", while an empty value passes through as an empty -i argument. A 0xFF
        // byte in the ring path becomes the UTF-8 replacement character. A '%' is doubled only in
        // the segment pattern, which also carries %05d; the list path keeps it single.
        test::ScopedEnv env{{"DISPLAY", c.display}};
        // ring_args takes no display parameter, so the environment has to be in place before the
        // call.
        EXPECT_EQ(joined(ring_args(c.config, c.encoder, c.ring, c.screen)), c.args) << c.what;
    }
}

// The frames ffmpeg holds while the sound is late get a budget in bytes: its queue holds as
// many as fit (a second's worth and its own 8 at most, never fewer than those 8), and the
// mixer waits as long as those beyond the 8 last, never less than its wait for a busy machine.
TEST(RingArgs, GrabQueueAndLongestAudioWaitFollowTheFramesBudget) {
    struct Case {
        std::uint32_t width, height, fps;
        std::uint64_t queue;
        long long milliseconds;
    };
    // Worked through: 1920x1080 at 30 fps would want fps+8 = 38 frames, but only 30 fit the
    // budget. The 22 frames beyond the 8 last 22/30 s, or 733 ms, and at 60 fps the same 30 frames
    // last 366 ms. At 2560x1440 and 144 fps there are 16 frames; 8/144 s is 55 ms, which is raised
    // to the 100 ms floor. 640x360 at 240 fps gets 248 frames, and 240/240 s is 1000 ms.
    const Case cases[] = {
        {1280, 720, 60, 68, 1000},  {1920, 1080, 30, 30, 733}, {1920, 1080, 60, 30, 366},
        {2560, 1440, 144, 16, 100}, {3840, 2160, 30, 8, 100},  {3840, 2160, 60, 8, 100},
        {640, 360, 240, 248, 1000}, {640, 360, 15, 23, 1000},  {1279, 719, 60, 68, 1000},
        {0, 0, 60, 8, 100},  // the whole display, taken as 4K
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " at " << c.fps);
        const Screen grabbed = screen(c.width, c.height, 0, 0);
        EXPECT_EQ(grab_queue_frames(grabbed, c.fps), c.queue);
        EXPECT_EQ(longest_audio_wait(grabbed, c.fps).count(), c.milliseconds);
        // Within the budget, but where ffmpeg's own 8 alone do not fit.
        const std::uint64_t width = c.width != 0 ? c.width & ~1u : 3840, height = c.height != 0 ? c.height & ~1u : 2160;
        // The check counts 4 bytes per pixel and two frames more than the queue. For 1280x720 with
        // 68 frames that is 70 × 3,686,400 = 258,048,000 bytes.
        if (c.queue > 8) EXPECT_LE((c.queue + 2) * width * height * 4, kGrabbedFramesBudget);
    }
}

// A space in a track name or in the ring directory must not split an argument.
TEST(RingArgs, EveryTrackIsOneArgumentEach) {
    Config config;
    config.tracks = {track("a b")};
    test::ScopedEnv env{{"DISPLAY", ":0"}};
    const auto args = ring_args(config, Encoder::libx264, "/ring dir", screen(64, 64, 0, 0));
    EXPECT_EQ(args.back(), "/ring dir/seg_%05d.ts");
    // The list path sits six from the end, ahead of -segment_list_type, csv, -segment_list_size,
    // 32 and the pattern.
    EXPECT_EQ(args[args.size() - 6], "/ring dir/ring.csv");
    // The 69 arguments are the first Table case's layout: 14 for the grab input, 14 for the audio
    // input, 4 maps, 16 x264 options, 4 AAC options and 17 segment options.
    EXPECT_EQ(args.size(), 69u);
}

// A relative home directory gives a relative ring directory, which ffmpeg must not read as
// an option or a protocol.
TEST(RingArgs, RelativeRingDirectoryIsNeverAnOptionOrAProtocol) {
    struct Case {
        const char* ring;
        const char* list;
        const char* pattern;
    };
    // A relative path that starts with '-' or holds a ':' gains a "./" prefix, while plain "ring"
    // is kept as is. A '%' is still doubled in the pattern only.
    for (const Case& c : {Case{"-x/.cache/ring", "./-x/.cache/ring/ring.csv", "./-x/.cache/ring/seg_%05d.ts"},
                          Case{"a:b/ring", "./a:b/ring/ring.csv", "./a:b/ring/seg_%05d.ts"},
                          Case{"-5%", "./-5%/ring.csv", "./-5%%/seg_%05d.ts"},
                          Case{"ring", "ring/ring.csv", "ring/seg_%05d.ts"}}) {
        // Config{} is used with its defaults, and only the two trailing paths are checked.
        const auto args = ring_args(Config{}, Encoder::libx264, c.ring, screen(64, 64, 0, 0));
        EXPECT_EQ(args[args.size() - 6], c.list);
        EXPECT_EQ(args.back(), c.pattern);
    }
}

}  // namespace
}  // namespace vc
