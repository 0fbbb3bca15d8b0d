// Sound continuity, judged from what a recording plays. A steady 1 kHz tone is played, paced,
// into the PulseAudio null sink "vsink" with a deep playback buffer (a busy machine cannot
// starve the player), and every recording of the sink's monitor is searched for breaks:
//  - holes: runs of near-zero samples longer than 1 ms (silence put in for audio that was
//    missing);
//  - splices: breaks of the sine away from any hole (audio cut out or put in), found where
//    the residual x[n] - 2cos(w)x[n-1] + x[n-2], zero for a clean sine, passes 0.01.
// SteadyTone plays it (`pacat`, fed by a thread), BlockTone hands it to a source in blocks;
// MonitorRecorder records the monitor (or another source) with
// `parec` (the witness: a second reader of the same source, which tells a gap of the source
// from a recorder's) or with ffmpeg alone (the anchor). Each object stops what it started,
// by pid, when it goes; the PulseAudio server must outlive them.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/process.hpp"

namespace vc::test {

inline constexpr double kToneHz = 1000.0;
inline constexpr int kToneRate = 48000;

class SteadyTone {
public:
    // Throws std::runtime_error when pacat cannot be started.
    SteadyTone();
    ~SteadyTone();
    SteadyTone(const SteadyTone&) = delete;
    SteadyTone& operator=(const SteadyTone&) = delete;

private:
    void feed();

    std::optional<Process> player_;
    FileDescriptor input_;
    std::atomic<bool> stop_{false};
    std::thread feeder_;
};

// A block of sound handed over late: the span of the sound it held, by when each sample was
// due on the wall clock (seconds since the epoch), and how long after its last sample was due
// it was all handed over.
struct LateBlock {
    double from = 0.0, to = 0.0;
    double late = 0.0;
};

// A device that hands its sound over in blocks (a sound server with a long quantum, a
// network source): the steady tone written into a pipe source's FIFO (PulseServer::
// add_pipe_source) `block` at a time, each block once its last sample is due by the clock,
// the tone's phase running on from block to block. On a busy machine the writer itself may
// hand a block over late; a recorder that keeps time must then leave a hole, while one that
// lays the samples end to end (ffmpeg alone) cannot show it, so the writer notes them.
class BlockTone {
public:
    // Throws std::runtime_error when the FIFO has no reader (the pipe source is not loaded).
    BlockTone(const std::filesystem::path& fifo, std::chrono::milliseconds block);
    ~BlockTone();
    BlockTone(const BlockTone&) = delete;
    BlockTone& operator=(const BlockTone&) = delete;

    // The blocks so far handed over later than a recorder waits beyond the device's rhythm
    // (the mixer's kRhythmMargin).
    std::vector<LateBlock> late_blocks() const;

private:
    void feed(std::chrono::milliseconds block);

    FileDescriptor fifo_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<LateBlock> late_;
    std::thread feeder_;
};

class MonitorRecorder {
public:
    enum class Tool { parec, ffmpeg };
    // Records the sound server's `source` as 48 kHz mono floats into `raw`. Throws
    // std::runtime_error when the tool cannot be started.
    MonitorRecorder(Tool tool, std::filesystem::path raw, const std::string& source = "vsink.monitor");
    ~MonitorRecorder();
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    // Ends the recording and gives its samples.
    std::vector<float> finish();

private:
    std::optional<Process> recorder_;
    std::filesystem::path raw_;
};

// Audio stream `stream` (the first by default) of `file` decoded to 48 kHz mono floats;
// empty when ffmpeg fails.
std::vector<float> decoded_mono(const std::filesystem::path& file, int stream = 0);

struct Breaks {
    std::vector<double> holes;    // start of each hole, seconds from `from`
    std::vector<double> splices;  // each splice
    double seconds = 0.0;         // of tone looked at
    double from = 0.0;            // where that begins, seconds into the samples
    std::size_t count() const { return holes.size() + splices.size(); }
};

// The breaks of the tone in `samples`, from its first sounding sample to its last (less
// 50 ms at both ends, where a recording starts or stops).
Breaks find_breaks(const std::vector<float>& samples);

// "3 holes at 1.02, 7.50 s ...; 1 splice at 4.00 s" for a message.
std::string describe(const Breaks& breaks);

// Where a clip lies on the wall clock is known to about a tenth of a second (where the
// ring's list puts it, and the sound path's latency): a hole that far either side of a late
// block is taken for that block's.
inline constexpr double kPlacementSlack = 0.150;

// How many holes of `breaks`, from a recording whose first sample lay at `start` on the wall
// clock, fall in the span of a block the source handed over late (give or take
// kPlacementSlack): holes of the source, which a recorder that keeps time must show.
std::size_t holes_of_late_blocks(const Breaks& breaks, double start, const std::vector<LateBlock>& late);

// How many breaks of `clip` no reference recorded beside it shows too. A stall of the sound
// server starves the tone's player: every recording of the sink has a hole there, and a
// reader that gives up waiting for its late audio may have another just before or after it.
// The recordings do not start together, so each reference is first lined up with the clip by
// the holes they share (the shift, within three seconds, that pairs most of them to 20 ms);
// then a hole of the clip within kPlacementSlack of one of a reference's is shared. Every
// splice of the clip counts.
std::size_t breaks_of_its_own(const Breaks& clip, const std::vector<const Breaks*>& references);

}  // namespace vc::test
