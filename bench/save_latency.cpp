// How long the user waits for a save: save_replay of 30 s from a ring of 40 real one-second
// 1280x720 segments, against the two bare ffmpeg runs it cannot avoid (the concat join of
// the same segments and the thumbnail), in the same process run. Prints both medians and
// their ratio; the system's own work (list, naming, metadata, stat) should be noise.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <vector>

#include "engine/clips.hpp"
#include "engine/ffmpeg.hpp"
#include "engine/replay.hpp"
#include "engine/ring_list.hpp"

namespace {

namespace fs = std::filesystem;

// Paths shared by both benchmarks: root is the temporary directory, ring holds the segments and
// their CSV list, and clips is the output directory that is removed after every iteration.
struct Fixture {
    fs::path root;
    fs::path ring;
    fs::path clips;
};

// Built once on first call as a function-local static, so the encode of the 40 segments runs a
// single time no matter how often it is called.
Fixture& fixture() {
    static Fixture made = [] {
        char pattern[] = "/tmp/vantrel-bench-XXXXXX";
        Fixture f;
        f.root = ::mkdtemp(pattern);
        f.ring = f.root / "ring";
        f.clips = f.root / "clips";
        fs::create_directories(f.ring);
        vc::Command command = vc::ffmpeg_command();
        // A 40 s, 30 fps test pattern cut into 1 s MPEG-TS segments; with -g 30 every segment
        // starts on a keyframe, so segments can be joined by stream copy.
        command.append({"-f", "lavfi", "-i", "testsrc=s=1280x720:r=30", "-t", "40", "-c:v", "libx264", "-preset",
                        "ultrafast", "-tune", "zerolatency", "-g", "30", "-pix_fmt", "yuv420p", "-f", "segment",
                        "-segment_time", "1", "-reset_timestamps", "1", "-segment_format", "mpegts",
                        "-segment_list", (f.ring / "ring.csv").string(), "-segment_list_type", "csv",
                        (f.ring / "seg_%05d.ts").string()});
        if (auto made = vc::run_ffmpeg(std::move(command), "making bench segments"); !made) {
            std::fprintf(stderr, "%s\n", vc::format_engine_error(made.error()).c_str());
            // Both benchmarks need the segments, so there is nothing to measure without them.
            std::exit(1);
        }
        return f;
    }();
    return made;
}

std::vector<double> save_times;
std::vector<double> bare_times;

// Takes a copy so sorting leaves the recorded order alone; with an even count it picks the upper
// middle, and with the 15 iterations used here it returns index 7, the eighth smallest.
double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Body>
void timed(benchmark::State& state, std::vector<double>& times, Body body) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body();
        // Only the body is measured; because both benchmarks use UseManualTime, this value is the
        // reported iteration time and is also kept for the medians in main.
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        times.push_back(took.count());
        // Removing the clips keeps every save starting from an empty output directory, and the
        // removal stays out of the measured span.
        state.PauseTiming();
        fs::remove_all(fixture().clips);
        state.ResumeTiming();
    }
}

void BM_save_replay(benchmark::State& state) {
    const Fixture& f = fixture();
    timed(state, save_times, [&] {
        auto saved = vc::save_replay(f.ring, f.clips, 30, 30, -std::numeric_limits<double>::infinity(),
                                     vc::Origin::manual, {});
        // An error marks the benchmark as skipped instead of ending the process.
        if (!saved) state.SkipWithError(vc::format_engine_error(saved.error()).c_str());
    });
}

void BM_bare_ffmpeg(benchmark::State& state) {
    const Fixture& f = fixture();
    // The same 30 newest segments, listed once up front.
    const auto segments = vc::choose_segments(
        vc::parse_ring_list([&] {
            // The ring list is read and the newest 30 segments chosen before timing, so the timed
            // body covers only the two ffmpeg runs.
            std::FILE* in = std::fopen((f.ring / "ring.csv").c_str(), "rb");
            std::string text;
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
            std::fclose(in);
            return text;
        }()),
        30);
    std::string list;
    // The joined lines become the concat demuxer's input file, written once and reused by every
    // iteration.
    for (const auto& segment : segments) list += vc::concat_list_line(f.ring, segment.name);
    const fs::path list_path = f.root / "bare.txt";
    std::FILE* out = std::fopen(list_path.c_str(), "wb");
    std::fwrite(list.data(), 1, list.size(), out);
    std::fclose(out);

    timed(state, bare_times, [&] {
        // Recreated on each iteration because timed removes the whole clips directory afterwards.
        fs::create_directories(f.clips / ".thumbs");
        const fs::path clip = f.clips / "bare.mp4";
        vc::Command join = vc::ffmpeg_command();
        // -safe 0 lets the list name any path, -c copy joins without re-encoding, and +faststart
        // moves the index to the front of the file.
        join.append({"-f", "concat", "-safe", "0", "-i", list_path.string(), "-map", "0", "-c", "copy",
                     "-movflags", "+faststart", clip.string()});
        if (auto joined = vc::run_ffmpeg(std::move(join), "bare join"); !joined)
            state.SkipWithError(vc::format_engine_error(joined.error()).c_str());
        vc::Command thumbnail = vc::ffmpeg_command();
        thumbnail.append(vc::thumbnail_args(clip, 30.0));
        if (auto made = vc::run_ffmpeg(std::move(thumbnail), "bare thumbnail"); !made)
            state.SkipWithError(vc::format_engine_error(made.error()).c_str());
    });
}

// A fixed 15 iterations gives both medians the same sample count.
BENCHMARK(BM_save_replay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_bare_ffmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Builds the segments before either benchmark starts.
    fixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double save = median(save_times);
    const double bare = median(bare_times);
    // Ratio of save time to bare time: for example, 520 ms against 500 ms prints 1.040; with no
    // bare samples the median is 0 and the ratio prints 0.
    std::printf("median save_replay: %.1f ms\nmedian bare ffmpeg join + thumbnail: %.1f ms\nratio: %.3f\n",
                save * 1e3, bare * 1e3, bare > 0 ? save / bare : 0.0);
    // Removes the temporary directory, segments and list included.
    fs::remove_all(fixture().root);
    return 0;
}
