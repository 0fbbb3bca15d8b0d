// A clip's picture timeline from its MP4 index, and whether it holds every frame of the
// segments it was joined from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/format.hpp"
#include "engine/mp4_timeline.hpp"
#include "engine/ring_list.hpp"
#include "support/environment.hpp"

namespace vc {
namespace {

std::string be32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

std::string box(const std::string& type, const std::string& body) {
    return be32(static_cast<std::uint32_t>(8 + body.size())) + type + body;
}

using Runs = std::vector<Mp4Timeline::Run>;

// One track as a muxer writes it: its handler, its timescale (a version 0 or 1 media
// header) and its sample table's frame lengths.
std::string trak(const std::string& handler, std::uint32_t timescale, const Runs& runs, int version = 0) {
    const std::string times = version == 1 ? std::string(16, '\0') : std::string(8, '\0');
    const std::string length = version == 1 ? std::string(8, '\0') : std::string(4, '\0');
    const std::string mdhd = std::string(1, static_cast<char>(version)) + std::string(3, '\0') + times +
                             be32(timescale) + length + std::string(4, '\0');
    const std::string hdlr = std::string(8, '\0') + handler + std::string(12, '\0') + "Name" + '\0';
    std::string stts = std::string(4, '\0') + be32(static_cast<std::uint32_t>(runs.size()));
    for (const auto& run : runs) stts += be32(run.count) + be32(run.delta);
    const std::string stbl = box("stsd", std::string(8, '\0')) + box("stts", stts);
    return box("trak", box("tkhd", std::string(84, '\0')) +
                           box("mdia", box("mdhd", mdhd) + box("hdlr", hdlr) +
                                           box("minf", box("vmhd", std::string(12, '\0')) + box("stbl", stbl))));
}

bool same(const Runs& a, const Runs& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].count != b[i].count || a[i].delta != b[i].delta) return false;
    return true;
}

TEST(Mp4Timeline, FirstVideoTrackOfTheIndex) {
    const Runs video{{1799, 1500}, {1, 1500}};
    const Runs sound{{1406, 1024}};
    struct Case {
        const char* what;
        std::string moov;
        std::optional<std::uint32_t> timescale;  // nullopt: no timeline
        Runs runs = {{1799, 1500}, {1, 1500}};
    };
    const std::string mvhd = box("mvhd", std::string(100, '\0'));
    const std::string good = trak("vide", 90000, video);
    const Case cases[] = {
        {"video alone", mvhd + good, 90000},
        {"sound first, then video", mvhd + trak("soun", 48000, sound) + good, 90000},
        {"a version 1 media header", mvhd + trak("vide", 15360, video, 1), 15360},
        {"sound alone", mvhd + trak("soun", 48000, sound), std::nullopt},
        {"no frames: a clip the count judges", mvhd + trak("vide", 90000, {}), 90000, {}},
        {"a timescale of 0", mvhd + trak("vide", 0, video), std::nullopt},
        {"more runs than the table holds", mvhd + good.substr(0, good.size() - 8), std::nullopt},
        {"a box that overruns its parent", mvhd + be32(1 << 30) + "trak", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto timeline = parse_moov(c.moov);
        ASSERT_EQ(timeline.has_value(), c.timescale.has_value()) << c.what;
        if (!timeline) continue;
        EXPECT_EQ(timeline->timescale, *c.timescale) << c.what;
        EXPECT_TRUE(same(timeline->runs, c.runs)) << c.what;
    }
}

TEST(Mp4Timeline, ReadFromTheFileWhereverItsIndexLies) {
    test::TempDir dir;
    const std::string moov = box("moov", box("mvhd", std::string(100, '\0')) + trak("vide", 90000, {{60, 1500}}));
    const std::string ftyp = box("ftyp", "isom" + std::string(12, '\0'));
    const std::string mdat = box("mdat", std::string(5000, 'x'));
    // A 64-bit size, as a muxer writes for a large media box.
    const std::string large_mdat = be32(1) + "mdat" + be32(0) + be32(16 + 5000) + std::string(5000, 'x');
    struct Case {
        const char* what;
        std::string bytes;
        bool found;
    };
    const Case cases[] = {
        {"index first (+faststart)", ftyp + moov + mdat, true},
        {"index last", ftyp + mdat + moov, true},
        {"after a 64-bit media box", ftyp + large_mdat + moov, true},
        {"no index", ftyp + mdat, false},
        {"cut short in the index", ftyp + moov.substr(0, moov.size() / 2), false},
        {"an empty file", "", false},
        {"a 64-bit size past any offset", be32(1) + "free" + std::string(8, '\xff') + "xxxx",
         false},
        {"a 64-bit size that wraps it round past the index",
         ftyp + be32(1) + "free" + be32(0xffffffffu) + be32(0xffffffffu - static_cast<std::uint32_t>(ftyp.size()) + 1) +
             moov,
         false},
    };
    for (const Case& c : cases) {
        const auto file = dir.write("clip.mp4", c.bytes);
        const auto timeline = read_mp4_timeline(file);
        ASSERT_EQ(timeline.has_value(), c.found) << c.what;
        if (timeline) {
            EXPECT_TRUE(same(timeline->runs, {{60, 1500}})) << c.what;
        }
    }
    EXPECT_FALSE(read_mp4_timeline(dir / "missing.mp4"));
}

// A clip as the join writes it from a ring recorded at `fps`. Each segment holds one second
// of frames, their times on the 90 kHz clock as ffmpeg rounds them (to the nearest tick), so
// that at most rates a frame stands 545 ticks here and 546 there (165 fps). The ring's list
// gives each segment from its first picture to its last frame's end, to the microsecond: the
// next one's first picture, but at 32, 96 and 160 fps, where a frame is an odd number of half
// ticks and both the last frame's time and its length are rounded up, one tick past it. The
// recording's first is listed from its first packet, `lead` ticks before its first picture.
// The save lays the segments end to end and chooses the newest that cover the replay, and the
// join lays each after the one before by its length, in the clip's own timescale, 90 kHz.
struct JoinedRing {
    std::uint32_t fps = 0;
    std::uint32_t lead = 0;  // ticks; 0: the clip does not hold the recording's first segment

    static constexpr std::int64_t kTicks = 90000;

    // A frame's time from the first picture, as ffmpeg rescales it (halves away from zero).
    std::int64_t ticks(std::int64_t frame) const { return (2 * frame * kTicks + fps) / (2 * fps); }

    // The newest `replay_seconds` of a ring of `segments` seconds, as the save chooses them
    // from the ring's list.
    std::vector<Segment> choose(std::uint32_t segments, std::uint32_t replay_seconds) const {
        std::string list;
        list.reserve(segments * 40);
        // Each segment from its first picture (the recording's first from 0) to its last
        // frame's time and length.
        const auto start_of = [&](std::uint32_t segment) {
            if (segment == 0 && lead > 0) return 0.0;
            return static_cast<double>(lead + ticks(std::int64_t{segment} * fps)) / kTicks;
        };
        const auto end_of = [&](std::uint32_t segment) {
            return static_cast<double>(lead + ticks(std::int64_t{segment + 1} * fps - 1) + ticks(1)) / kTicks;
        };
        for (std::uint32_t k = 0; k < segments; ++k) {
            char line[80];
            const int length = std::snprintf(line, sizeof line, "seg_%u.ts,%.6f,%.6f\n", k, start_of(k), end_of(k));
            list.append(line, static_cast<std::size_t>(length));
        }
        std::vector<Segment> listed = parse_ring_list(list);
        lay_end_to_end(listed);
        return choose_segments(listed, replay_seconds);
    }

    // The clip joined from `chosen`, the middle one of them cut short by `lost` frames (a
    // whole second: none of it), into `timeline` (whose room is kept from one clip to the
    // next).
    void join(const std::vector<Segment>& chosen, std::uint32_t lost, Mp4Timeline& timeline) const {
        using Run = Mp4Timeline::Run;
        const auto add = [](std::vector<Run>& runs, Run run) {
            if (!runs.empty() && runs.back().delta == run.delta)
                runs.back().count += run.count;
            else
                runs.push_back(run);
        };
        const auto frames = [&](std::int64_t count) {
            std::vector<Run> runs;
            for (std::int64_t i = 0; i + 1 < count; ++i) add(runs, {1, static_cast<std::uint32_t>(ticks(i + 1) - ticks(i))});
            return runs;
        };
        // Every segment's frames stand as long as one another's.
        const std::vector<Run> whole = frames(fps);
        const std::vector<Run> cut = frames(fps - lost);

        timeline.timescale = kTicks;
        auto& runs = timeline.runs;
        runs.clear();
        const auto first = static_cast<std::uint32_t>(std::stoul(chosen.front().name.substr(4)));
        const std::size_t damaged = chosen.size() / 2;
        double laid = 0.0;                       // seconds: where the join lays the next segment
        std::optional<std::int64_t> last_frame;  // its time in the clip
        for (std::size_t j = 0; j < chosen.size(); ++j) {
            // The segment's first packet is its time 0 in the clip.
            const std::int64_t packet = first + j == 0 && lead > 0 ? -std::int64_t{lead} : 0;
            const std::int64_t at = std::llround(laid * kTicks) - packet;
            laid += std::round(chosen[j].duration * 1e6) / 1e6;
            const std::vector<Run>* kept = &whole;
            std::int64_t count = fps;
            if (j == damaged) {
                if (lost == fps) continue;
                kept = &cut;
                count = fps - lost;
            }
            if (last_frame) add(runs, {1, static_cast<std::uint32_t>(at - *last_frame)});
            if (!kept->empty()) {
                add(runs, kept->front());
                runs.insert(runs.end(), kept->begin() + 1, kept->end());
            }
            last_frame = at + ticks(count - 1);
        }
        add(runs, {1, static_cast<std::uint32_t>(ticks(1))});  // the last frame stands one frame
    }
};

// Every rate the settings allow, at replays from the shortest to the longest: a whole clip
// is kept, with the recording's first segment (its sound's AAC priming and two frames held
// back for B-frames before its first picture) and without. A second missing, a segment cut
// short to half its frames, or by the fewest frames that count as a gap (two, or four beside
// the first segment's lead), is found.
TEST(Mp4Timeline, HoldsEveryFrameOfItsSegmentsAtEveryRateAndLength) {
    std::size_t cases = 0;
    Mp4Timeline timeline;
    for (std::uint32_t fps = 15; fps <= 240; ++fps) {
        for (const std::uint32_t replay : {5u, 30u, 95u, 600u}) {
            for (const bool start : {false, true}) {
                const JoinedRing ring{fps, start ? 1920 + static_cast<std::uint32_t>(JoinedRing{fps}.ticks(2)) : 0};
                const std::vector<Segment> chosen = ring.choose(start ? replay : replay + 2, replay);
                const double listed = clip_seconds(chosen, fps);
                const std::uint32_t fewest_found = start ? 4 : 2;
                for (const std::uint32_t lost : {0u, fps, fps - fps / 2, fewest_found}) {
                    ring.join(chosen, lost, timeline);
                    if (fps == 165 && lost == 0) {
                        // As the real clips: 545 and 546 ticks by turns.
                        ASSERT_GT(timeline.runs.size(), 2 * chosen.size());
                        for (const auto& run : timeline.runs) ASSERT_TRUE(run.delta == 545 || run.delta == 546) << run.delta;
                    }
                    const auto missing = find_missing_frames(timeline, listed, fps, start);
                    ++cases;
                    const auto what = [&] {
                        return format("{} fps, {} s{}, {} frames lost: {} segments, {} s listed", fps, replay,
                                      start ? " from the recording's start" : "", lost, chosen.size(), listed);
                    };
                    ASSERT_EQ(missing.has_value(), lost > 0) << what();
                    if (!missing) continue;
                    // What a whole clip holds: its frames, and the frames B-frames held back.
                    const std::uint64_t whole = chosen.size() * fps + (start ? 2 : 0);
                    ASSERT_EQ(missing->held, chosen.size() * fps - lost) << what();
                    ASSERT_EQ(missing->listed, whole) << what();
                }
            }
        }
    }
    EXPECT_EQ(cases, 226u * 4 * 2 * 4);
}

// Hand-made timelines of 30 s at 60 fps on a 90 kHz clock (1500 ticks a frame): what their
// lengths say does not count, only how many frames there are.
TEST(Mp4Timeline, HoldsEveryFrameOfItsSegments) {
    struct Case {
        const char* what;
        Runs runs;
        bool recording_start;
        std::optional<MissingFrames> missing;
    };
    const Case cases[] = {
        {"every frame", {{1800, 1500}}, false, std::nullopt},
        {"a tick off here and there (rounding)", {{600, 1500}, {1, 1501}, {599, 1500}, {1, 1499}, {599, 1500}}, false,
         std::nullopt},
        {"the last frame without a length", {{1799, 1500}, {1, 0}}, false, std::nullopt},
        {"one frame short", {{1799, 1500}}, false, std::nullopt},
        {"segments laid apart by their sound (B-frames): frames stand longer and shorter where they meet",
         {{900, 1500}, {1, 3200}, {1, 100}, {898, 1500}}, false, std::nullopt},
        {"frames of another length than the rate's", {{1800, 1000}}, false, std::nullopt},
        {"frames without a length", {{1800, 0}}, false, std::nullopt},
        {"two frames missing in the middle", {{900, 1500}, {1, 4500}, {897, 1500}}, false, MissingFrames{1798, 1800}},
        {"half a second missing in the middle", {{900, 1500}, {1, 46500}, {869, 1500}}, false, MissingFrames{1770, 1800}},
        {"the last segment cut short", {{1770, 1500}}, false, MissingFrames{1770, 1800}},
        {"two frames short at the end", {{1798, 1500}}, false, MissingFrames{1798, 1800}},
        {"the recording's first segment, listed from its sound 21 ms before its picture", {{1798, 1500}}, true,
         std::nullopt},
        {"... or from four frames that B-frames held back, and its sound", {{1795, 1500}}, true, std::nullopt},
        {"... and a segment cut short beside it (the priming is no frame)", {{1770, 1500}}, true,
         MissingFrames{1770, 1799}},
        {"no frame at all", {{0, 1500}}, false, MissingFrames{0, 1800}},
        {"no run at all", {}, false, MissingFrames{0, 1800}},
    };
    for (const Case& c : cases) {
        const auto missing = find_missing_frames(Mp4Timeline{90000, c.runs}, 30.0, 60, c.recording_start);
        ASSERT_EQ(missing.has_value(), c.missing.has_value()) << c.what;
        if (!missing) continue;
        EXPECT_EQ(missing->held, c.missing->held) << c.what;
        EXPECT_EQ(missing->listed, c.missing->listed) << c.what;
    }
}

}  // namespace
}  // namespace vc
