// A machine too slow for the settings, as the user meets it through a real engine on a
// private Xvfb. A stand-in ffmpeg changes one argument of the ring's run, the filter graph,
// and passes everything on to the real ffmpeg:
// - with the picture slowed to half speed (the realtime filter), the recording falls behind
//   the clock as on a starved machine; it is told of, and so is a save of it, while a
//   recording beside it that keeps up says nothing;
// - with the sound dropped for a stretch (the aselect filter), the ring holds seconds without
//   a sound packet, as a starved machine's did; saves over them keep every second of picture
//   and the sound where the ring has it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/format.hpp"
#include "engine/process.hpp"
#include "engine/ring_list.hpp"
#include "support/clip_timeline.hpp"
#include "support/environment.hpp"
#include "support/pulse_server.hpp"
#include "support/running_program.hpp"
#include "support/xvfb.hpp"

namespace vc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kFps = 30;
constexpr std::string_view kPicture = "[0:v]format=yuv420p[v]";

// A stand-in "ffmpeg" in `bin`: the ring's run gets `to` for its filter graph `from`; each
// join first copies the ring's list and its own concat list to join_N.csv and join_N.txt
// (N from 0, counted in "joins"), and is refused ("refused" on standard error) where it would keep every sound
// stream, once the file refuse_sound exists in `bin`.
void write_stand_in(const test::TempDir& bin, const std::filesystem::path& ring, const std::string& from,
                    const std::string& to) {
    const std::string dir = bin.path().string();
    const auto script = bin.write("ffmpeg", "#!/bin/sh\n"
                                            "case \" $* \" in\n"
                                            "*\" segment \"*)\n"
                                            "  for arg do shift; [ \"$arg\" = '" + from + "' ] && arg='" + to + "'; "
                                            "set -- \"$@\" \"$arg\"; done;;\n"
                                            "*\" concat \"*)\n"
                                            "  n=$(cat '" + dir + "/joins' 2>/dev/null | wc -l); echo >> '" + dir + "/joins'\n"
                                            "  cp '" + (ring / "ring.csv").string() + "' '" + dir + "/join_'$n.csv\n"
                                            "  cp '" + (ring / "save.txt").string() + "' '" + dir + "/join_'$n.txt\n"
                                            "  previous=\n"
                                            "  for arg; do\n"
                                            "    if [ \"$previous $arg\" = '-map 0' ] && [ -e '" + dir + "/refuse_sound' ]; then\n"
                                            "      echo refused >&2; exit 1\n"
                                            "    fi\n"
                                            "    previous=$arg\n"
                                            "  done;;\n"
                                            "esac\n"
                                            "exec ffmpeg \"$@\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

// The newest end the ring's list names, or -1 before it names any.
double newest_end(const std::filesystem::path& ring) {
    const auto segments = parse_ring_list(test::read_file(ring / "ring.csv"));
    return segments.empty() ? -1.0 : segments.back().end;
}

bool wait_for_newest_end(const std::filesystem::path& ring, double seconds, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (newest_end(ring) < seconds && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    return newest_end(ring) >= seconds;
}

// The codec types of a clip's streams, in order ("video,audio").
std::string stream_types(const std::filesystem::path& clip) {
    Command command("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", clip.string()});
    command.stdin_mode = Stdio::null_device;
    const auto output = Process::output(std::move(command));
    if (!output || !output->status.success()) return "ffprobe failed";
    std::string types = output->stdout_bytes;
    for (char& c : types) c = c == '\n' ? ',' : c;
    if (!types.empty() && types.back() == ',') types.pop_back();
    return types;
}

// What a save's join read: the ring's list as it began, and the segments it joined.
struct JoinedSegments {
    double start = 0.0;  // the first one's start in the recording
    double end = 0.0;    // the newest one's end
};

// How many joins the stand-in has run.
int joins_so_far(const test::TempDir& bin) {
    const std::string joins = test::read_file(bin / "joins");
    return static_cast<int>(std::count(joins.begin(), joins.end(), '\n'));
}

// The segments of the last join the stand-in ran: the one that made the save's clip.
std::optional<JoinedSegments> last_joined_segments(const test::TempDir& bin) {
    const int join = joins_so_far(bin) - 1;
    const auto listed = parse_ring_list(test::read_file(bin / format("join_{}.csv", join)));
    const std::string list = test::read_file(bin / format("join_{}.txt", join));
    std::vector<std::string> names;
    for (std::size_t at = list.find("file '"); at != std::string::npos; at = list.find("file '", at + 1)) {
        const auto end = list.find('\'', at + 6);
        names.push_back(std::filesystem::path(list.substr(at + 6, end - at - 6)).filename().string());
    }
    std::optional<JoinedSegments> joined;
    for (const Segment& segment : listed) {
        if (std::find(names.begin(), names.end(), segment.name) == names.end()) continue;
        if (!joined) joined = JoinedSegments{segment.end - segment.duration, segment.end};
        joined->end = segment.end;
    }
    return joined;
}

std::optional<EngineEvent> next_event(Engine& engine, std::chrono::seconds within) {
    auto received = engine.events.recv_until(Clock::now() + within);
    if (auto* event = std::get_if<EngineEvent>(&received)) return std::move(*event);
    return std::nullopt;
}

// The events up to the next clip (or Stopped, or nothing for `within`): the clip, if one
// came, and the messages before it. What the engine tells of a save comes right after its
// clip, ahead of anything of a later command: so a save's messages are those before the next
// command's clip, or before Stopped.
struct Events {
    std::optional<ClipInfo> clip;
    std::vector<std::string> messages;
    // Notices of the recording: the first segment coming late, how far behind the clock it is.
    std::vector<std::string> notices;
    bool stopped = false;
};

bool is_notice(const std::string& text) {
    return text.starts_with("no video captured yet: ") || text.starts_with("the recording ");
}

Events read_until_clip(Engine& engine, std::chrono::seconds within) {
    Events got;
    while (!got.clip && !got.stopped) {
        auto event = next_event(engine, within);
        if (!event) break;
        if (auto* saved = std::get_if<event::ClipSaved>(&*event)) got.clip = saved->clip;
        if (auto* message = std::get_if<event::Message>(&*event))
            (is_notice(message->text) ? got.notices : got.messages).push_back(message->text);
        got.stopped = std::holds_alternative<event::Stopped>(*event);
    }
    return got;
}

Events save(Engine& engine) {
    engine.commands.send(command::Save{0ns, Origin::manual});
    return read_until_clip(engine, 60s);
}

// What is told until the engine has stopped.
Events stop(Engine& engine) {
    engine.commands.send(command::Stop{});
    const Events rest = read_until_clip(engine, 30s);
    EXPECT_TRUE(rest.stopped && !rest.clip);
    return rest;
}

std::string first_of(const std::vector<std::string>& messages) { return messages.empty() ? "none" : messages.front(); }

struct StarvedFixture : ::testing::Test {
    test::TempDir home;
    test::XvfbServer xvfb{"640x360x24"};
    test::ScopedEnv env{{"HOME", home.path().string()},
                        {"XDG_CACHE_HOME", std::nullopt},
                        {"DISPLAY", xvfb.display()},
                        {"VANTREL_FFMPEG", std::nullopt}};
    EncoderProbes probes;

    Config config(const std::filesystem::path& clips) const {
        Config config = default_config();
        config.tracks.clear();
        config.encoder = "libx264";
        config.fps = kFps;
        config.replay_seconds = 10;
        config.clips_dir = clips;
        return config;
    }

    std::optional<Engine> start(const Config& settings) {
        auto spawned = spawn_engine(settings, probes);
        if (!spawned) {
            ADD_FAILURE() << format_engine_error(spawned.error());
            return std::nullopt;
        }
        return std::move(*spawned);
    }
};

// The notices come at 5 s behind and at twice that; the look comes every quarter of a second,
// so a busy machine may first see it a second later.
void expect_behind_notice(const std::string& text, std::uint32_t seconds) {
    bool matched = false;
    for (std::uint32_t told = seconds; told <= seconds + 2 && !matched; ++told)
        matched = text == format("the recording is {} s behind the clock, and a clip ends that long before it is "
                                 "asked for: it does not keep up with 30 fps at 640x360 (libx264). A lower fps, a "
                                 "higher quality number or a hardware encoder helps",
                                 told);
    EXPECT_TRUE(matched) << text;
}

TEST_F(StarvedFixture, RecordingThatFallsBehindIsToldAndOneThatKeepsUpIsNot) {
    test::PulseServer pulse;
    home.write(".asoundrc", test::PulseServer::alsa_config());
    // The slow recording has a ring of its own (its cache), and the stand-in.
    test::TempDir slow_cache;
    test::TempDir bin;
    const auto slow_ring = slow_cache / "vantrelclips/ring";
    write_stand_in(bin, slow_ring, std::string(kPicture) + ";[1:a]pan=stereo|c0=c0|c1=c1[t0]",
                   "[0:v]format=yuv420p,realtime=speed=0.5[v];[1:a]pan=stereo|c0=c0|c1=c1[t0]");
    Config slow_settings = config(slow_cache / "clips");
    slow_settings.tracks.push_back(Track{.name = "Tone", .source = TrackSource::Input, .device = "vc_tone"});
    std::optional<Engine> slow;
    {
        test::ScopedEnv slow_env{{"XDG_CACHE_HOME", slow_cache.path().string()}, {"VANTREL_FFMPEG", bin.path().string()}};
        slow = start(slow_settings);
    }
    ASSERT_TRUE(slow);
    std::optional<Engine> steady = start(config(home / "clips"));
    ASSERT_TRUE(steady);

    // Half speed: 5 s behind after some 10 s, 10 s behind after some 20 s.
    std::vector<std::string> told;
    const auto deadline = Clock::now() + 90s;
    while (told.size() < 2 && Clock::now() < deadline) {
        auto event = slow->events.recv_until(deadline);
        auto* message = std::get_if<EngineEvent>(&event) ? std::get_if<event::Message>(&std::get<EngineEvent>(event)) : nullptr;
        if (message && message->text.starts_with("the recording ")) told.push_back(message->text);
        else if (message) ADD_FAILURE() << message->text;
    }
    ASSERT_EQ(told.size(), 2u) << "told " << told.size() << " times: " << slow_ring;
    expect_behind_notice(told[0], 5);
    expect_behind_notice(told[1], 10);

    // Held still (no new segment between two saves), the recording's second save reports the
    // same clip again, which ends still further before its own moment.
    std::optional<pid_t> slow_ffmpeg;
    for (const auto& child : test::ffmpeg_children(::getpid())) {
        const auto args = test::process_arguments(child.pid);
        if (std::ranges::any_of(args, [](const std::string& arg) { return arg.find("realtime") != std::string::npos; }))
            slow_ffmpeg = child.pid;
    }
    ASSERT_TRUE(slow_ffmpeg);
    ASSERT_EQ(::kill(*slow_ffmpeg, SIGSTOP), 0);
    const Events late = save(*slow);
    const Events again = save(*slow);
    ::kill(*slow_ffmpeg, SIGCONT);
    ASSERT_TRUE(late.clip && again.clip) << first_of(late.messages) << first_of(again.messages);
    EXPECT_EQ(again.clip->path, late.clip->path);
    // What each save says of how far before its moment its clip ends. (Stopped just as it
    // listed a segment, ffmpeg may not have written all of that segment yet: a gap the save
    // tells of too, which is not this test's business.)
    const auto ends_before = [](const std::vector<std::string>& messages) {
        std::vector<std::string> kept;
        for (const std::string& text : messages)
            if (text.find(", which ends ") != std::string::npos) kept.push_back(text);
        return kept;
    };
    EXPECT_TRUE(late.messages.empty()) << first_of(late.messages);
    const auto first_said = ends_before(again.messages);  // of the first save, before the second's clip
    const auto second_said = ends_before(stop(*slow).messages);
    ASSERT_EQ(first_said.size(), 1u) << first_of(again.messages);
    ASSERT_EQ(second_said.size(), 1u);
    const std::vector<std::string> said = {first_said.front(), second_said.front()};
    const std::string prefix = format("saved {}, which ends ", late.clip->path);
    std::vector<unsigned long> seconds;
    for (const std::string& text : said) {
        ASSERT_TRUE(text.starts_with(prefix)) << text;
        EXPECT_TRUE(text.ends_with(" s before the moment it was asked for: the recording is behind the clock")) << text;
        seconds.push_back(std::stoul(text.substr(prefix.size())));
    }
    EXPECT_GE(seconds[0], 10u);
    EXPECT_GE(seconds[1], seconds[0]);

    // Beside it, for as long, a recording that keeps up: not a word, before or after its save.
    const Events on_time = save(*steady);
    ASSERT_TRUE(on_time.clip) << first_of(on_time.messages);
    EXPECT_TRUE(on_time.messages.empty()) << first_of(on_time.messages);
    EXPECT_TRUE(on_time.notices.empty()) << first_of(on_time.notices);
    const Events after = stop(*steady);
    EXPECT_TRUE(after.messages.empty()) << first_of(after.messages);
    EXPECT_TRUE(after.notices.empty()) << first_of(after.notices);
}

// The ring's sound is dropped from its second second to its 30th, and the replay is 10 s:
// the first save's segments hold no sound at all, the second's begin with more seconds
// without sound than the join reads ahead. Each clip holds every second of picture; the
// second holds the sound from where the ring has it to its end. A join that ffmpeg refuses
// with the sound is done again with the picture alone. The user is told what each clip
// lacks. (While no sound comes, ffmpeg writes the picture only some ten seconds late, when
// it gives up waiting for sound to lay beside it: the ring's list comes in late too.)
TEST_F(StarvedFixture, SecondsWithoutSoundNeverCostASave) {
    test::PulseServer pulse;
    home.write(".asoundrc", test::PulseServer::alsa_config());
    constexpr double kSoundAgain = 30.0;
    test::TempDir bin;
    const auto ring = home / ".cache/vantrelclips/ring";
    write_stand_in(bin, ring, std::string(kPicture) + ";[1:a]pan=stereo|c0=c0|c1=c1[t0]",
                   std::string(kPicture) + ";[1:a]pan=stereo|c0=c0|c1=c1,aselect=lt(t\\,1)+gte(t\\," +
                       format("{}", kSoundAgain) + ")[t0]");
    test::ScopedEnv stand_in{{"VANTREL_FFMPEG", bin.path().string()}};
    Config settings = config(home / "clips");
    settings.tracks.push_back(Track{.name = "Tone", .source = TrackSource::Input, .device = "vc_tone"});
    std::optional<Engine> engine = start(settings);
    ASSERT_TRUE(engine);
    const auto expect_whole_picture = [&](const ClipInfo& clip, bool sound) {
        const auto timeline = test::clip_timeline(clip.path, kFps, sound);
        ASSERT_TRUE(timeline) << timeline.error();
        EXPECT_EQ(timeline->video.packets, settings.replay_seconds * kFps) << timeline->text();
        EXPECT_TRUE(timeline->video.off.empty()) << timeline->text();
    };

    // No sound in any of the segments: the picture.
    ASSERT_TRUE(wait_for_newest_end(ring, settings.replay_seconds + 2, 90s));
    const Events silent = save(*engine);
    ASSERT_TRUE(silent.clip) << first_of(silent.messages);
    EXPECT_TRUE(silent.messages.empty()) << first_of(silent.messages);
    const auto silent_joined = last_joined_segments(bin);
    ASSERT_TRUE(silent_joined);
    ASSERT_GT(silent_joined->start, 2.0) << "segments without sound";
    ASSERT_LE(silent_joined->end, kSoundAgain) << "segments without sound";
    EXPECT_EQ(stream_types(silent.clip->path), "video");
    expect_whole_picture(*silent.clip, false);

    // Six seconds and more without sound, then sound: the picture, and the sound in place.
    ASSERT_TRUE(wait_for_newest_end(ring, kSoundAgain + 1.5, 90s));
    const Events late_sound = save(*engine);
    ASSERT_TRUE(late_sound.clip) << first_of(late_sound.messages);
    EXPECT_EQ(late_sound.messages,  // told right after the first clip, and of nothing since
              std::vector<std::string>{format("saved {} without the sound of Tone: the recording holds none of it "
                                              "for the clip's seconds",
                                              silent.clip->path)});
    const auto joined = last_joined_segments(bin);
    ASSERT_TRUE(joined);
    ASSERT_LE(joined->start, kSoundAgain - 6) << "more seconds without sound than the join reads ahead";
    EXPECT_FALSE(std::filesystem::exists(ring / "save_sound.ts")) << "the copy that led the join's list stays";
    EXPECT_EQ(stream_types(late_sound.clip->path), "video,audio");
    expect_whole_picture(*late_sound.clip, true);
    const auto timeline = test::clip_timeline(late_sound.clip->path, kFps);
    ASSERT_TRUE(timeline) << timeline.error();
    // The list counts from the sound's first packet, an AAC frame (21 ms) before its time 0.
    const double sound_in_clip = kSoundAgain + 1024.0 / 48000 - joined->start;
    EXPECT_NEAR(timeline->audio.first, sound_in_clip, 0.05) << timeline->text();
    EXPECT_NEAR(timeline->audio.first + timeline->audio.length, timeline->video.length, 0.1) << timeline->text();

    // ffmpeg refuses the join with the sound: the picture alone, and why.
    bin.write("refuse_sound", "");
    ASSERT_TRUE(wait_for_newest_end(ring, joined->end + 1, 60s));
    const Events refused = save(*engine);
    ASSERT_TRUE(refused.clip) << first_of(refused.messages);
    EXPECT_TRUE(refused.messages.empty()) << first_of(refused.messages);
    EXPECT_EQ(stop(*engine).messages, std::vector<std::string>{format(
                                          "saved {} without the sound of Tone: ffmpeg failed while saving replay: refused",
                                          refused.clip->path)});
    EXPECT_EQ(stream_types(refused.clip->path), "video");
    expect_whole_picture(*refused.clip, false);
}

}  // namespace
}  // namespace vc
