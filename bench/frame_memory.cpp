// What the ring's ffmpeg holds in memory while the sound is late, and what that buys the
// picture. With a sound track, ffmpeg takes the picture on only as far as the audio mixer's
// stream has come, and keeps every frame it grabs meanwhile whole (width x height x 4 bytes,
// in a shared-memory segment of its own) in its x11grab queue, up to "-thread_queue_size"
// frames; past that the grab stalls and the picture freezes. So a 1920x1080 Xvfb is recorded
// at 60 fps with libx264 for a whole clip, with a moving test picture at 0,0, in three cases:
//  - no sound track (ffmpeg queues no frames for the sound);
//  - one paced device: the null sink's monitor through the ALSA pulse plugin, a steady tone
//    playing into the sink;
//  - one device that delivers in 900 ms blocks: a pipe source fed 900 ms of tone every
//    900 ms by the clock, the sound server's default source, the track on the default device.
// For each run it prints the queue size the ring's ffmpeg was given, its peak memory (VmHWM;
// the shared memory it held, RssShmem, at its sampled peak; the grab segments it made and
// their bytes), the frozen time of the test picture in the saved clip (freezedetect over its
// corner) and, with a track, the tone missing from the clip. Before the engine runs, ffmpeg
// alone grabs the test picture for as long, so that a frozen time of the machine (a busy
// one stalls the player too) is told from ours.
//
//   bench_frame_memory [--runs K] [--seconds S]
//
// --runs: how many times each case runs (default 2, cases taken in turn); --seconds: the
// clip's length, about as long as each engine records (default 20).
// It is a plain program: each figure comes from a long real run, which a benchmark loop's
// repetitions would only multiply.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/process.hpp"
#include "engine/ring_list.hpp"
#include "support/environment.hpp"
#include "support/pulse_server.hpp"
#include "support/steady_tone.hpp"
#include "support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kScreen = "1920x1080x24";
constexpr std::uint32_t kFps = 60;
constexpr auto kBlock = 900ms;
// The test picture: small, so that the player keeps its 60 fps on a busy machine.
constexpr const char* kPicture = "testsrc2=s=320x240:r=60";
constexpr const char* kPictureCrop = "crop=320:240:0:0";
constexpr auto kSample = 100ms;
// Past the start, where a block device's first block and its first gap go by before its
// rhythm is known.
constexpr double kLeadSeconds = 2.0;

std::unexpected<std::string> failure(std::string why) { return std::unexpected(std::move(why)); }

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// `command` run to its end under `timeout`, which kills it by its pid once `limit` has gone
// by: a wedged ffmpeg ends the figure, not the benchmark.
std::expected<vc::ProcessOutput, std::string> run_within(const std::string& program, std::vector<std::string> args,
                                                         std::chrono::seconds limit) {
    args.insert(args.begin(), {"-s", "KILL", std::to_string(limit.count()), program});
    vc::Command command("timeout", std::move(args));
    command.stdin_mode = vc::Stdio::null_device;
    auto output = vc::Process::output(std::move(command));
    if (!output) return failure("cannot run " + program + ": " + vc::format_os_error(output.error()));
    if (output->status.code() == 124 || output->status.code() == 137 || output->status.signal() == SIGKILL)
        return failure(program + " did not end within " + std::to_string(limit.count()) + " s");
    return std::move(*output);
}

// The moving test picture: ffplay, borderless at 0,0, for as long as the object lives.
class MovingPicture {
public:
    MovingPicture() {
        vc::Command command("ffplay", {"-hide_banner", "-loglevel", "error", "-an", "-noborder", "-left", "0", "-top",
                                       "0", "-f", "lavfi", kPicture});
        command.stdin_mode = vc::Stdio::null_device;
        command.stdout_mode = vc::Stdio::null_device;
        command.stderr_mode = vc::Stdio::null_device;
        auto spawned = vc::Process::spawn(command);
        if (!spawned) throw std::runtime_error("cannot start ffplay: " + vc::format_os_error(spawned.error()));
        player_.emplace(std::move(*spawned));
        std::this_thread::sleep_for(1s);  // its window is mapped and playing
        if (!running()) throw std::runtime_error("ffplay ended at once");
    }
    ~MovingPicture() {
        player_->kill(SIGKILL);  // it has no file to finish
        (void)player_->wait();
    }
    MovingPicture(const MovingPicture&) = delete;
    MovingPicture& operator=(const MovingPicture&) = delete;

    bool running() { return !player_->try_wait(); }

private:
    std::optional<vc::Process> player_;
};

// The strings of /proc/PID/cmdline: the program's arguments, empty once it has gone.
std::vector<std::string> arguments_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> strings;
    for (std::string one; std::getline(in, one, '\0');) strings.push_back(std::move(one));
    return strings;
}

// "pid (name) state ppid ...": the state and the parent, for a process that is there.
std::optional<std::pair<char, pid_t>> state_and_parent(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    char state = '?';
    pid_t parent = -1;
    if (!(rest >> state >> parent)) return std::nullopt;
    return std::pair{state, parent};
}

bool running(pid_t pid) {
    const auto entry = state_and_parent(pid);
    return entry && entry->first != 'Z' && entry->first != 'X';
}

// The ring's ffmpeg: the child of this process whose arguments name a segment list.
std::optional<pid_t> ring_ffmpeg() {
    std::error_code ignored;
    for (const auto& item : fs::directory_iterator("/proc", ignored)) {
        const std::string name = item.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        const auto entry = state_and_parent(pid);
        if (!entry || entry->second != ::getpid() || !running(pid)) continue;
        const auto args = arguments_of(pid);
        if (std::ranges::find(args, "-segment_list") != args.end()) return pid;
    }
    return std::nullopt;
}

// The "name: value kB" lines of /proc/PID/status that are asked for, in bytes.
std::uint64_t status_bytes(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(key) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10) * 1024;
    return 0;
}

struct Memory {
    std::uint64_t hwm = 0;         // VmHWM: the kernel's own peak of the resident set
    std::uint64_t shmem = 0;       // RssShmem, the largest seen
    std::size_t segments = 0;      // shared-memory segments that pid made, the most seen at once
    std::uint64_t segment_bytes = 0;

    void sample(pid_t pid) {
        if (const auto now = status_bytes(pid, "VmHWM"); now != 0) hwm = std::max(hwm, now);
        shmem = std::max(shmem, status_bytes(pid, "RssShmem"));
        // key shmid perms size cpid ...: x11grab's frames are the segments it made, which stay
        // listed while attached (they are marked for removal at once).
        std::ifstream in("/proc/sysvipc/shm");
        std::string line;
        std::getline(in, line);  // the heading
        std::size_t count = 0;
        std::uint64_t bytes = 0;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            long long key = 0, shmid = 0, perms = 0, cpid = 0;
            std::uint64_t size = 0;
            if (fields >> key >> shmid >> perms >> size >> cpid && cpid == pid) {
                ++count;
                bytes += size;
            }
        }
        if (count > segments) {
            segments = count;
            segment_bytes = bytes;
        }
    }
};

struct Frozen {
    double seconds = 0.0;  // every frozen span added up
    int spans = 0;
    double longest = 0.0;
    double clip = 0.0;  // the picture's length
};

double video_seconds(const fs::path& clip) {
    auto probed = run_within("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "format=duration",
                                         "-of", "csv=p=0", clip.string()},
                             60s);
    return probed ? std::strtod(probed->stdout_bytes.c_str(), nullptr) : 0.0;
}

// The test picture's frozen spans in `clip`, as freezedetect tells them; a span still open at
// the end lasts to the end.
std::expected<Frozen, std::string> frozen_picture(const fs::path& clip) {
    auto run = run_within("ffmpeg", {"-hide_banner", "-nostats", "-i", clip.string(), "-map", "0:v:0", "-vf",
                                     std::string(kPictureCrop) + ",freezedetect=n=0.003:d=0.1", "-f", "null", "-"},
                          180s);
    if (!run) return std::unexpected(run.error());
    if (!run->status.success()) return failure("freezedetect on " + clip.string() + ": " + run->status.text());
    Frozen frozen;
    frozen.clip = video_seconds(clip);
    std::optional<double> open;
    const auto add = [&](double span) {
        frozen.seconds += span;
        frozen.longest = std::max(frozen.longest, span);
        ++frozen.spans;
    };
    std::istringstream lines(run->stderr_bytes);
    for (std::string line; std::getline(lines, line);) {
        if (const auto at = line.find("freeze_start: "); at != std::string::npos) {
            open = std::strtod(line.c_str() + at + 14, nullptr);
        } else if (const auto at = line.find("freeze_duration: "); at != std::string::npos) {
            add(std::strtod(line.c_str() + at + 17, nullptr));
            open.reset();
        }
    }
    if (open && frozen.clip > *open) add(frozen.clip - *open);
    return frozen;
}

// How much of the tone is missing from a clip's sound: the near-silent runs over 1 ms
// between its first and its last sounding sample, added up, and how many there are.
struct Sound {
    double tone = 0.0;     // seconds from the first sounding sample to the last
    double missing = 0.0;  // seconds
    std::size_t holes = 0;
};

Sound missing_tone(const std::vector<float>& samples) {
    Sound sound;
    constexpr float kNearZero = 0.01f;  // the tone's peak is 0.5
    constexpr std::size_t kHole = vc::test::kToneRate / 1000;
    std::size_t first = 0, last = samples.size();
    while (first < last && std::abs(samples[first]) < 0.25f) ++first;
    while (last > first && std::abs(samples[last - 1]) < 0.25f) --last;
    sound.tone = static_cast<double>(last - first) / vc::test::kToneRate;
    for (std::size_t n = first; n < last;) {
        std::size_t end = n;
        while (end < last && std::abs(samples[end]) < kNearZero) ++end;
        if (end - n > kHole) {
            sound.missing += static_cast<double>(end - n) / vc::test::kToneRate;
            ++sound.holes;
        }
        n = end == n ? n + 1 : end;
    }
    return sound;
}

enum class Case { none, paced, blocks };

const char* case_name(Case which) {
    switch (which) {
        case Case::none: return "no track";
        case Case::paced: return "paced device";
        case Case::blocks: return "900 ms blocks";
    }
    return "?";
}

struct Figures {
    std::string queue = "-";  // the ring ffmpeg's -thread_queue_size
    Memory memory;
    Frozen frozen;
    std::optional<Sound> sound;
};

// The recorder's newest listed end, 0 before it lists anything.
double newest_listed_end(const fs::path& home) {
    const fs::path list = home / ".cache/vantrelclips/ring/ring.csv";
    std::error_code ignored;
    if (!fs::exists(list, ignored)) return 0.0;
    const auto segments = vc::parse_ring_list(vc::test::read_file(list));
    return segments.empty() ? 0.0 : segments.back().end;
}

// The engine's events until `want` arrives or `deadline` passes; messages are shown, and
// `meanwhile` runs about every kSample.
template <typename Want, typename Meanwhile>
std::optional<Want> wait_for_event(vc::Engine& engine, Clock::time_point deadline, Meanwhile meanwhile) {
    while (Clock::now() < deadline) {
        meanwhile();
        auto received = engine.events.recv_until(std::min(deadline, Clock::now() + kSample));
        auto* event = std::get_if<vc::EngineEvent>(&received);
        if (!event) {
            if (std::get<vc::RecvError>(received) == vc::RecvError::Timeout) continue;
            return std::nullopt;  // the engine has gone
        }
        if (auto* wanted = std::get_if<Want>(event)) return *wanted;
        if (auto* message = std::get_if<vc::event::Message>(event))
            std::fprintf(stderr, "engine message: %s\n", message->text.c_str());
    }
    return std::nullopt;
}

class Rig {
public:
    Rig()
        : xvfb_(kScreen),
          env_{{"HOME", home_.path().string()},
               {"XDG_CACHE_HOME", std::nullopt},
               {"XDG_CONFIG_HOME", std::nullopt},
               {"DISPLAY", xvfb_.display()},
               {"VANTREL_FFMPEG", std::nullopt},
               {"RUST_LOG", "off"}} {
        home_.write(".asoundrc", vc::test::PulseServer::alsa_config());
        picture_.emplace();
    }

    // ffmpeg alone grabs the test picture for `seconds`: its frozen time is the machine's.
    std::expected<Frozen, std::string> reference(std::uint32_t seconds) {
        const fs::path file = home_ / "reference.mp4";
        auto run = run_within("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab", "-framerate",
                                         std::to_string(kFps), "-video_size", "320x240", "-i", xvfb_.display() + "+0,0",
                                         "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                                         "-pix_fmt", "yuv420p", file.string()},
                              std::chrono::seconds(seconds + 60));
        if (!run) return std::unexpected(run.error());
        if (!run->status.success()) return failure("ffmpeg alone: " + run->status.text() + " " + run->stderr_bytes);
        auto frozen = frozen_picture(file);
        fs::remove(file);
        return frozen;
    }

    std::expected<Figures, std::string> run(Case which, std::uint32_t seconds) {
        if (!picture_->running()) {
            std::fprintf(stderr, "the test picture had ended; starting it again\n");
            picture_.reset();
            picture_.emplace();
        }
        vc::Config config = vc::default_config();
        config.encoder = "libx264";
        config.fps = kFps;
        config.replay_seconds = seconds;
        config.clips_dir = home_ / "clips";
        config.tracks.clear();

        std::optional<vc::test::SteadyTone> steady;
        std::optional<vc::test::BlockTone> blocks;
        if (which == Case::paced) {
            steady.emplace();
            std::this_thread::sleep_for(500ms);  // the sink plays it before anyone listens
            config.tracks = {vc::Track{.name = "Desk", .source = vc::TrackSource::Input, .device = "vc_desk"}};
        } else if (which == Case::blocks) {
            const std::string source = "blocks" + std::to_string(++pipe_sources_);
            const fs::path fifo = home_ / (source + ".fifo");
            pulse_.add_pipe_source(source, fifo);
            pulse_.set_default_source(source);
            blocks.emplace(fifo, std::chrono::duration_cast<std::chrono::milliseconds>(kBlock));
            config.tracks = {vc::Track{.name = "Blocks", .source = vc::TrackSource::Input, .device = std::nullopt}};
        }

        Figures figures;
        std::expected<vc::ClipInfo, std::string> clip = failure("no engine");
        {
            auto spawned = vc::spawn_engine(config, probes_);
            if (!spawned) return failure("engine start: " + vc::format_engine_error(spawned.error()));
            vc::Engine engine = std::move(*spawned);
            clip = record_and_save(engine, seconds, figures);
            engine.commands.send(vc::command::Stop{});
            (void)wait_for_event<vc::event::Stopped>(engine, Clock::now() + 20s, [] {});
        }
        if (!clip) return std::unexpected(clip.error());
        // Looked at once the recorder has stopped, so that decoding the clip does not load
        // the machine under a recording.
        auto frozen = frozen_picture(clip->path);
        if (!frozen) return std::unexpected(frozen.error());
        figures.frozen = *frozen;
        if (which != Case::none) figures.sound = missing_tone(vc::test::decoded_mono(clip->path));
        std::error_code ignored;
        fs::remove(clip->path, ignored);
        fs::remove(vc::clip_meta_path(clip->path), ignored);
        fs::remove(clip->thumbnail, ignored);
        return figures;
    }

private:
    // Records until the ring lists a whole clip past the lead, sampling the ring ffmpeg's
    // memory into `figures`, and saves that clip.
    std::expected<vc::ClipInfo, std::string> record_and_save(vc::Engine& engine, std::uint32_t seconds,
                                                             Figures& figures) {
        // The recorder is this process's child: spawn_engine starts it on the calling thread.
        std::optional<pid_t> recorder;
        for (const auto deadline = Clock::now() + 20s; !recorder && Clock::now() < deadline;) {
            recorder = ring_ffmpeg();
            if (!recorder) std::this_thread::sleep_for(50ms);
        }
        if (!recorder) return failure("no ring ffmpeg among this process's children");
        const auto args = arguments_of(*recorder);
        if (const auto at = std::ranges::find(args, "-thread_queue_size"); at != args.end() && at + 1 != args.end())
            figures.queue = *(at + 1);

        const auto deadline = Clock::now() + std::chrono::seconds(seconds) + 60s;
        while (newest_listed_end(home_.path()) < seconds + kLeadSeconds) {
            if (Clock::now() >= deadline) return failure("the ring stopped growing");
            if (!running(*recorder)) return failure("the ring ffmpeg ended");
            figures.memory.sample(*recorder);
            std::this_thread::sleep_for(kSample);
        }
        engine.commands.send(vc::command::Save{0ns, vc::Origin::manual});
        const auto saved = wait_for_event<vc::event::ClipSaved>(engine, Clock::now() + 60s,
                                                                [&] { figures.memory.sample(*recorder); });
        if (!saved) return failure("no clip within 60 s");
        figures.memory.sample(*recorder);
        return saved->clip;
    }

    vc::test::TempDir home_;
    vc::test::XvfbServer xvfb_;
    vc::test::ScopedEnv env_;
    vc::test::PulseServer pulse_;  // after HOME is set: its cookie lies there
    std::optional<MovingPicture> picture_;
    vc::EncoderProbes probes_;
    int pipe_sources_ = 0;
};

struct Options {
    int runs = 2;
    std::uint32_t seconds = 20;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    if (argc % 2 == 0) return std::nullopt;
    for (int i = 1; i + 1 < argc; i += 2) {
        const int value = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--runs") == 0 && value > 0)
            options.runs = value;
        else if (std::strcmp(argv[i], "--seconds") == 0 && value >= 5)
            options.seconds = static_cast<std::uint32_t>(value);
        else
            return std::nullopt;
    }
    return options;
}

std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

void print_row(Case which, int run, const Figures& f) {
    char sound[64] = "-";
    if (f.sound && f.sound->tone > 0.0)
        std::snprintf(sound, sizeof sound, "%5.2f (%zu) of %4.1f", f.sound->missing, f.sound->holes, f.sound->tone);
    std::printf("%-14s %3d %6s %9.0f %9.0f %5zu %8.0f %8.2f %6d %7.2f %6.1f  %s\n", case_name(which), run,
                f.queue.c_str(), mib(f.memory.hwm), mib(f.memory.shmem), f.memory.segments, mib(f.memory.segment_bytes),
                f.frozen.seconds, f.frozen.spans, f.frozen.longest, f.frozen.clip, sound);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: bench_frame_memory [--runs K] [--seconds S]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);  // a writer whose reader went is told so by its write
    try {
        Rig rig;
        std::printf("%s at %u fps, libx264, %u s clips; load average at the start: %s\n", kScreen, kFps,
                    options->seconds, loadavg().c_str());
        const auto reference = rig.reference(options->seconds);
        if (reference)
            std::printf("ffmpeg alone on the test picture: %.2f s frozen in %d spans (longest %.2f s) of %.1f s\n",
                        reference->seconds, reference->spans, reference->longest, reference->clip);
        else
            std::printf("ffmpeg alone on the test picture: no figure: %s\n", reference.error().c_str());
        std::printf("\n%-14s %3s %6s %9s %9s %5s %8s %8s %6s %7s %6s  %s\n", "case", "run", "queue", "VmHWM MiB",
                    "shmem MiB", "grabs", "grab MiB", "frozen s", "spans", "longest", "clip s",
                    "tone missing s (holes) of s");
        for (int run = 1; run <= options->runs; ++run) {
            for (const Case which : {Case::none, Case::paced, Case::blocks}) {
                const auto figures = rig.run(which, options->seconds);
                if (figures)
                    print_row(which, run, *figures);
                else
                    std::printf("%-14s %3d no figure: %s\n", case_name(which), run, figures.error().c_str());
                std::fflush(stdout);
            }
        }
        std::printf("\nload average at the end: %s\n", loadavg().c_str());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    return 0;
}
