/*
 * Generates a steady 1 kHz sine, records it back through the sound server, and scans the
 * recordings for breaks in the tone. SteadyTone and BlockTone each run a feeder thread that writes
 * the phase-continuous tone, to pacat's stdin or to a pipe source's FIFO. Each stops its thread
 * through an atomic flag and joins it before closing anything else. MonitorRecorder and
 * decoded_mono turn a recording into 48 kHz mono floats. find_breaks turns those floats into hole
 * and splice times, which holes_of_late_blocks and breaks_of_its_own compare with late blocks or
 * with other recordings.
 */
#include "support/steady_tone.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <optional>
#include <stdexcept>

#include "engine/mixer_take.hpp"


namespace vc::test {
namespace {

constexpr float kAmplitude = 0.5f;
constexpr float kNearZero = 0.01f;
// At 48000 Hz these are 48 samples for a hole, 240 for kApart and 2400 for an edge. A zero
// crossing of the 0.5 amplitude sine moves about 0.065 per sample, so a clean tone never stays
// under kNearZero for more than one sample.
constexpr std::size_t kHoleSamples = kToneRate / 1000;  // 1 ms
constexpr double kResidualLimit = 0.01;
constexpr std::size_t kApart = kToneRate / 200;         // 5 ms: one break, not several
constexpr std::size_t kEdgeSamples = kToneRate / 20;    // 50 ms

// Reads whole 4-byte floats only, so a trailing partial float left by a killed recorder is
// dropped.
std::vector<float> read_floats(const std::filesystem::path& raw) {
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> samples;
    float value;
    while (in.read(reinterpret_cast<char*>(&value), sizeof value)) samples.push_back(value);
    return samples;
}

}  // namespace

SteadyTone::SteadyTone() {
    Command command("pacat", {"--device=vsink", "--latency-msec=200", "--format=float32le",
                              "--rate=" + std::to_string(kToneRate), "--channels=2", "--raw"});
    command.stdin_mode = Stdio::pipe;
    command.stdout_mode = Stdio::null_device;
    command.stderr_mode = Stdio::null_device;
    auto spawned = Process::spawn(command);
    if (!spawned) throw std::runtime_error("cannot start pacat: " + format_os_error(spawned.error()));
    player_.emplace(std::move(*spawned));
    // The pipe is taken before the feeder starts, because feed() writes to input_ straight away.
    input_ = player_->take_stdin();
    feeder_ = std::thread(&SteadyTone::feed, this);
}

SteadyTone::~SteadyTone() {
    // The feeder must be joined before input_ is closed, since it writes to that descriptor.
    // Closing the pipe gives pacat end of input, and SIGTERM and wait then end and reap it.
    stop_.store(true);
    feeder_.join();
    input_.reset();
    player_->kill(SIGTERM);
    (void)player_->wait();
}

void SteadyTone::feed() {
    // One phase-continuous sine, 10 ms at a time; the player's buffer paces the writes.
    std::vector<float> chunk(2 * kToneRate / 100);
    std::uint64_t n = 0;
    const double step = 2.0 * std::numbers::pi * kToneHz / kToneRate;
    while (!stop_.load()) {
        for (std::size_t i = 0; i < chunk.size(); i += 2, ++n)
            chunk[i] = chunk[i + 1] = kAmplitude * static_cast<float>(std::sin(step * static_cast<double>(n % kToneRate)));
        // A failed write, for example after pacat has gone, ends the feeder quietly.
        if (!input_.write_all({reinterpret_cast<const char*>(chunk.data()), chunk.size() * sizeof(float)})) return;
    }
}

BlockTone::BlockTone(const std::filesystem::path& fifo, std::chrono::milliseconds block)
    : fifo_(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (!fifo_) throw std::runtime_error("cannot open " + fifo.string() + ": " + std::strerror(errno));
    feeder_ = std::thread(&BlockTone::feed, this, block);
}

BlockTone::~BlockTone() {
    stop_.store(true);
    feeder_.join();
}

std::vector<LateBlock> BlockTone::late_blocks() const {
    std::lock_guard lock(mutex_);
    return late_;
}

void BlockTone::feed(std::chrono::milliseconds block) {
    // Frames per block are 48000 * ms / 1000, so a 20 ms block is 960 frames, or 1920 floats.
    std::vector<float> samples(2 * static_cast<std::size_t>(kToneRate * block.count() / 1000));
    std::uint64_t n = 0;
    const double step = 2.0 * std::numbers::pi * kToneHz / kToneRate;
    const double block_seconds = std::chrono::duration<double>(block).count();
    auto due = std::chrono::steady_clock::now();
    while (!stop_.load()) {
        // Deadlines advance from a fixed start instead of from now, so a late block does not shift
        // later ones. When behind, sleep_until returns at once and the writer catches up.
        due += block;
        std::this_thread::sleep_until(due);
        for (std::size_t i = 0; i < samples.size(); i += 2, ++n)
            samples[i] = samples[i + 1] =
                kAmplitude * static_cast<float>(std::sin(step * static_cast<double>(n % kToneRate)));
        // Written whole, however long the source takes to read it; a source that stops
        // reading (suspended) is waited for only until the tone is stopped.
        std::string_view bytes{reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float)};
        while (!bytes.empty()) {
            const ssize_t written = ::write(fifo_.get(), bytes.data(), bytes.size());
            if (written > 0) {
                // A partial write on the non-blocking FIFO keeps the rest of the block for the
                // next pass.
                bytes.remove_prefix(static_cast<std::size_t>(written));
            } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
                return;
            } else {
                // The FIFO is full or the call was interrupted: wait up to 50 ms for room, then
                // check whether the tone is being stopped.
                pollfd ready{fifo_.get(), POLLOUT, 0};
                (void)::poll(&ready, 1, 50);
                if (stop_.load()) return;
            }
        }
        const auto handed = std::chrono::steady_clock::now();
        const double late = std::chrono::duration<double>(handed - due).count();
        if (late > std::chrono::duration<double>(kRhythmMargin).count()) {
            // This is the wall-clock time at which the block's last sample was due: now minus the
            // lateness. The block's span then runs back one block length from there.
            const double due_wall =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - late;
            std::lock_guard lock(mutex_);
            late_.push_back({due_wall - block_seconds, due_wall, late});
        }
    }
}

MonitorRecorder::MonitorRecorder(Tool tool, std::filesystem::path raw, const std::string& source)
    : raw_(std::move(raw)) {
    std::vector<std::string> args;
    if (tool == Tool::parec) {
        // The script passes the path and the source as $0 and $1 instead of pasting them into its
        // text. exec makes the spawned pid the recorder's own, so kill() reaches the tool and not
        // the shell.
        args = {"-c", "exec parec --device=\"$1\" --latency-msec=200 --format=float32le --rate=48000 "
                      "--channels=1 --raw > \"$0\"",
                raw_.string(), source};
    } else {
        args = {"-c", "exec ffmpeg -hide_banner -loglevel error -y -f pulse -i \"$1\" -ac 1 -ar 48000 "
                      "-f f32le \"$0\"",
                raw_.string(), source};
    }
    Command command("/bin/sh", std::move(args));
    command.stdin_mode = Stdio::null_device;
    command.stderr_mode = Stdio::null_device;
    auto spawned = Process::spawn(command);
    if (!spawned) throw std::runtime_error("cannot start the monitor recorder: " + format_os_error(spawned.error()));
    recorder_.emplace(std::move(*spawned));
}

MonitorRecorder::~MonitorRecorder() { (void)finish(); }

std::vector<float> MonitorRecorder::finish() {
    if (recorder_) {
        // SIGINT lets the tool end its output before it is reaped. Later calls skip this step and
        // only read the file again.
        recorder_->kill(SIGINT);
        (void)recorder_->wait();
        recorder_.reset();
    }
    return read_floats(raw_);
}

std::vector<float> decoded_mono(const std::filesystem::path& file, int stream) {
    Command command("ffmpeg", {"-v", "error", "-i", file.string(), "-map", "0:a:" + std::to_string(stream), "-ac", "1", "-ar", "48000",
                               "-f", "f32le", "-"});
    command.stdin_mode = Stdio::null_device;
    auto output = Process::output(std::move(command));
    if (!output || !output->status.success()) return {};
    // Any trailing bytes short of a whole float are dropped.
    std::vector<float> samples(output->stdout_bytes.size() / sizeof(float));
    std::memcpy(samples.data(), output->stdout_bytes.data(), samples.size() * sizeof(float));
    return samples;
}

Breaks find_breaks(const std::vector<float>& samples) {
    Breaks breaks;
    std::size_t first = 0;
    while (first < samples.size() && std::abs(samples[first]) < kAmplitude / 2) ++first;
    std::size_t last = samples.size();
    while (last > first && std::abs(samples[last - 1]) < kAmplitude / 2) --last;
    // Fewer than 7200 samples (150 ms) between the ends give an empty result with seconds 0.
    if (last < first + 3 * kEdgeSamples) return breaks;
    first += kEdgeSamples;
    last -= kEdgeSamples;
    breaks.seconds = static_cast<double>(last - first) / kToneRate;
    breaks.from = static_cast<double>(first) / kToneRate;
    // Times are measured from `first`, which is after the 50 ms trim, and `from` records where
    // that lies.
    const auto at = [&](std::size_t n) { return static_cast<double>(n - first) / kToneRate; };

    // Holes first; a splice must lie apart from every hole.
    std::vector<std::pair<std::size_t, std::size_t>> holes;
    for (std::size_t n = first; n < last;) {
        if (std::abs(samples[n]) >= kNearZero) {
            ++n;
            continue;
        }
        std::size_t end = n;
        while (end < last && std::abs(samples[end]) < kNearZero) ++end;
        // Only runs longer than 48 samples count as holes. The scan then moves past the whole run,
        // so each hole is listed once.
        if (end - n > kHoleSamples) {
            holes.emplace_back(n, end);
            breaks.holes.push_back(at(n));
        }
        n = end;
    }
    // A clean sine satisfies x[n] = c*x[n-1] - x[n-2], so the residual below is zero apart from
    // rounding.
    const double c = 2.0 * std::cos(2.0 * std::numbers::pi * kToneHz / kToneRate);
    std::size_t next_hole = 0;
    std::optional<std::size_t> last_splice;
    for (std::size_t n = first + 2; n < last; ++n) {
        while (next_hole < holes.size() && holes[next_hole].second + kApart < n) ++next_hole;
        // Samples inside a hole, or within 240 samples of one, are never tested, because a hole's
        // edges also break the recurrence.
        if (next_hole < holes.size() && holes[next_hole].first <= n + kApart) continue;
        const double residual = samples[n] - c * samples[n - 1] + samples[n - 2];
        if (std::abs(residual) <= kResidualLimit) continue;
        // last_splice is updated on every failing sample, so a run of failures each within 240
        // samples of the last counts as one splice.
        if (!last_splice || n - *last_splice > kApart) breaks.splices.push_back(at(n));
        last_splice = n;
    }
    return breaks;
}

std::string describe(const Breaks& breaks) {
    std::string text = std::to_string(breaks.holes.size()) + " holes";
    char number[32];
    // At most 8 positions per list are printed, and the counts still give the full totals.
    for (std::size_t i = 0; i < breaks.holes.size() && i < 8; ++i) {
        std::snprintf(number, sizeof number, " %.2f", breaks.holes[i]);
        text += number;
    }
    text += ", " + std::to_string(breaks.splices.size()) + " splices";
    for (std::size_t i = 0; i < breaks.splices.size() && i < 8; ++i) {
        std::snprintf(number, sizeof number, " %.2f", breaks.splices[i]);
        text += number;
    }
    std::snprintf(number, sizeof number, " in %.1f s", breaks.seconds);
    return text + number;
}

std::size_t holes_of_late_blocks(const Breaks& breaks, double start, const std::vector<LateBlock>& late) {
    std::size_t count = 0;
    for (const double hole : breaks.holes) {
        // The hole is placed on the wall clock by adding the recording's start, the trimmed lead
        // and its own offset.
        const double at = start + breaks.from + hole;
        for (const LateBlock& block : late) {
            if (at >= block.from - kPlacementSlack && at <= block.to + kPlacementSlack) {
                ++count;
                // Each hole is counted once, even when several late blocks overlap it.
                break;
            }
        }
    }
    return count;
}

namespace {

// The shift that lines `reference`'s holes up with the clip's: the one, among those that put
// a reference hole on a clip hole, that pairs most holes to within 20 ms (the smallest when
// several do as well); nullopt when they share none.
std::optional<double> lining_up(const std::vector<double>& clip, const std::vector<double>& reference) {
    constexpr double kPaired = 0.020;
    constexpr double kFurthest = 3.0;
    std::optional<double> best;
    std::size_t best_pairs = 0;
    for (const double c : clip) {
        for (const double r : reference) {
            // Every candidate shift sets one clip hole exactly on one reference hole, so a
            // candidate always pairs at least one hole. The first candidate within 3 s is
            // therefore always taken, and nullopt means no pair lay that close.
            const double shift = c - r;
            if (std::abs(shift) > kFurthest) continue;
            std::size_t pairs = 0;
            for (const double other : clip)
                pairs += std::ranges::any_of(reference, [&](double h) { return std::abs(h + shift - other) <= kPaired; });
            // For example, shifts of 0.4 and -0.1 s that both pair 3 holes resolve to -0.1.
            if (pairs > best_pairs || (pairs == best_pairs && best && std::abs(shift) < std::abs(*best))) {
                best = shift;
                best_pairs = pairs;
            }
        }
    }
    return best;
}

}  // namespace

std::size_t breaks_of_its_own(const Breaks& clip, const std::vector<const Breaks*>& references) {
    // Splices cannot be matched against references, so every one of them is counted.
    std::size_t own = clip.splices.size();
    std::vector<std::pair<const Breaks*, double>> lined_up;
    for (const Breaks* reference : references)
        if (const auto shift = lining_up(clip.holes, reference->holes)) lined_up.emplace_back(reference, *shift);
    for (const double hole : clip.holes) {
        const bool shared = std::ranges::any_of(lined_up, [&](const auto& reference) {
            return std::ranges::any_of(reference.first->holes, [&](double h) {
                return std::abs(h + reference.second - hole) <= kPlacementSlack;
            });
        });
        own += shared ? 0 : 1;
    }
    return own;
}

}  // namespace vc::test
