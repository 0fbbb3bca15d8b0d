// Audio/video alignment judged from what a clip shows and plays: a paced tone played into a
// PulseAudio null sink and a white root window, switched on and off together, and the edges
// of both found again in a recorded file. Container start times say nothing about whether a
// sound lines up with its picture; only the content does.
//  - PacedTone plays silence or a 1 kHz tone through ALSA (the pulse plugin, into the sink
//    whose monitor the recorder listens to), from a thread of its own, paced by the device
//    like a real sound source; each switch lands on the sample of its own moment.
//  - RootFlash turns the root window of an X display white or black through its own Xlib
//    connection, synchronously.
//  - find_edges decodes a file with ffmpeg's own demuxing and returns the debounced on/off
//    edges of its picture brightness and of its first audio stream's loudness, both on the
//    file's timeline.
//  - SyncRig puts them together on a private Xvfb and PulseAudio server: a reference
//    recording by ffmpeg alone, and the offset in clips of a running engine; and, with a
//    steady tone instead (steady_tone.hpp), the breaks of the sound in a clip, in ffmpeg
//    alone and in a witness reader.
//  - compare_cue_by_cue and out_of_step are the rule a clip is judged by: each of its edges
//    against ffmpeg alone's edge of the same flash, recorded at the same time.
// Owned by one test or benchmark; each object stops what it started when it goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "support/environment.hpp"
#include "support/pulse_server.hpp"
#include "support/steady_tone.hpp"
#include "support/xvfb.hpp"

struct _XDisplay;

namespace vc::test {

using Clock = std::chrono::steady_clock;

class PacedTone {
public:
    // Opens ALSA playback device `pcm` and starts playing silence. Throws std::runtime_error
    // when the device cannot be opened.
    explicit PacedTone(const std::string& pcm);
    ~PacedTone();
    PacedTone(const PacedTone&) = delete;
    PacedTone& operator=(const PacedTone&) = delete;

    // Switches the tone at the sample that plays a fixed time (kSwitchLead) after this call,
    // by where the device says it plays: each edge of the sound lies the same time after its
    // call, to the sample, whatever the device's periods.
    void set(bool on);

private:
    void play();

    void* pcm_ = nullptr;
    std::mutex mutex_;
    Clock::time_point started_;
    // What the device said of where it plays, lately: the sample it played less the samples
    // of the time since started_, one word per period written.
    std::deque<double> playing_;
    std::optional<std::pair<std::uint64_t, bool>> next_;  // the next switch: at which sample, to what
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class RootFlash {
public:
    // Throws std::runtime_error when the display cannot be opened.
    explicit RootFlash(const std::string& display);
    ~RootFlash();
    RootFlash(const RootFlash&) = delete;
    RootFlash& operator=(const RootFlash&) = delete;

    // Returns once the server has done it.
    void set(bool white);

private:
    _XDisplay* display_ = nullptr;
};

// Switches sound and picture on together, the first time at `first`, then `count` times in
// all or until `stop` is asked for, each on for `on` and off for `off`.
void flash_and_beep(PacedTone& tone, RootFlash& flash, Clock::time_point first, int count, Clock::duration on,
                    Clock::duration off, std::stop_token stop = {});

struct Edge {
    bool rising = false;
    double time = 0.0;  // seconds on the file's timeline
};

struct MediaEdges {
    std::vector<Edge> picture;
    std::vector<Edge> sound;
    // The whole seconds taken off the file's own timestamps: a file stamped with the wall
    // clock starts near 1.8e9 s, where ffmpeg's printers keep too few digits. An edge of such
    // a file lies at `start_seconds + time` on the wall clock.
    long long start_seconds = 0;
};

// The edges of a file's first video stream (mean luma across the middle), at the times of
// its frames, and of its first audio stream (RMS over 5 ms windows), with its samples laid
// end to end from the first one, as they play. A state counts only once it has held for 50 ms, so
// a late frame or a lost block does not split an edge. Empty lists when ffmpeg cannot read it.
MediaEdges find_edges(const std::filesystem::path& file);

// How far each sound edge lies behind its picture edge (seconds, positive: the sound comes
// late), for the edges that pair up (same direction, within 0.7 s: flashes must lie further
// apart), in the order of the picture's edges.
std::vector<double> paired_offsets(const MediaEdges& edges);

// The flashes' schedule: one every `period` seconds, each on for `on`; `cycle_edges` edges
// in a row fall at every phase of the frame grid once (0: too few flashes for that).
struct FlashSchedule {
    double period = 0.0;
    double on = 0.0;
    std::size_t cycle_edges = 0;
};

// An edge's offset by the flash it answers: cue 2k is the rising edge of the schedule's k-th
// flash (counted from 0), cue 2k + 1 its falling edge. Recordings made at the same time
// meet at the same cue, however long each ran before it.
struct CueOffset {
    std::int64_t cue = 0;
    double offset = 0.0;  // seconds of sound behind picture

    bool operator==(const CueOffset&) const = default;
};

// The same, with each sound edge held against where its flash's picture lies on average. A
// picture edge shows in the first frame grabbed after its flash, up to a frame later; as the
// flashes move over the frame grid, that wait differs from flash to flash by up to a frame,
// which says nothing about the sound. So each picture edge's place is its flash's place on
// the schedule plus the mean wait over whole cycles of the grid there (a line through the
// first and the last cycle, so that a picture timeline that stretches still shows).
// `first_flash` is where the schedule's first flash lies on the file's timeline, known to
// well within half a period: it tells which flash each edge answers.
std::vector<CueOffset> scheduled_offsets(const MediaEdges& edges, FlashSchedule schedule, double first_flash);

// How far the picture's edges lie behind the flashes they answer, by where the schedule's
// first flash is taken to lie on the file's timeline (the median, within half a period either
// way): the rig's latency, a few frames, plus whatever that place is off by. Near half a
// period, which flash an edge answers is a guess. NaN without edges.
double picture_lag(const MediaEdges& edges, FlashSchedule schedule, double first_flash);

// The offsets of one recording, edge by edge.
struct EdgeOffsets {
    std::vector<CueOffset> each;  // scheduled_offsets
    std::vector<double> raw;      // paired_offsets: each edge against its own frame
    double lag = 0.0;             // picture_lag
    double median() const;        // of `each`
    // "+51.2 (cue 12: +50.1 +52.0 ...) ms; frame by frame (+45.0 +60.0 ...) ms"
    std::string text() const;
};

// Users notice sound that lies more than about 40 ms away from its picture: every edge of a
// clip must lie within 45 ms of where ffmpeg alone puts the same edge, and their median
// within 40 ms.
inline constexpr double kEdgeTolerance = 0.045;
inline constexpr double kMedianTolerance = 0.040;
// An edge of ffmpeg alone further than this from its own recording's median was misplaced by
// the rig (the flash's sound late in the sound server, a flash painted late, an edge misread):
// the clip, recording the same moment, may show it too, or not, so that cue proves nothing.
inline constexpr double kMisplacedByTheRig = 0.045;

// A clip's edges held against ffmpeg alone's, cue by cue.
struct CueComparison {
    // The clip's offset less ffmpeg alone's at the same cue (between its two recordings).
    std::vector<CueOffset> differences;
    // The clip's cues that count for neither: one of ffmpeg alone's recordings put the edge
    // more than kMisplacedByTheRig from its own median, or has no edge there.
    std::vector<std::int64_t> dropped;
    double median() const;  // of the differences; NaN without any
    // "median +2.1 ms over 28 cues (12: +2.9, 13: +1.0, ...); 2 dropped as misplaced by the rig (17, 23)"
    std::string text() const;
};

// Each edge of `clip` against the mean of `alone` and `alone_alsa` at the same cue (ffmpeg
// alone's two recordings, which put the sound a little off the truth on either side of it).
CueComparison compare_cue_by_cue(const std::vector<CueOffset>& clip, const std::vector<CueOffset>& alone,
                                 const std::vector<CueOffset>& alone_alsa);

// Why the clip's sound is out of step with ffmpeg alone's, or nullopt when it is not: every
// compared edge within kEdgeTolerance, their median within kMedianTolerance, and at least as
// many cues compared as dropped (a rig that misplaced most of them tells nothing).
std::optional<std::string> out_of_step(const CueComparison& comparison);

// Seconds of sound behind picture, edge by edge, or why there is no figure.
using Offset = std::expected<EdgeOffsets, std::string>;

class SyncRig {
public:
    // Throws std::runtime_error when the X server, the sound server or the devices fail.
    SyncRig();

    // ffmpeg alone records the screen and the sound server's monitor, both inputs stamped
    // with the wall clock and kept so (-copyts), while `flashes` flashes go by: the offset
    // this rig shows when nothing of ours is in the way.
    Offset reference(int flashes);

    // An engine recording the screen at `fps` with one track, "vc_desk" (the flashes' sound)
    // unless another `device` is named (nullopt: ALSA's default, the sound server's default
    // source), once its ring has listed two seconds.
    std::expected<Engine, std::string> start_engine(std::uint32_t replay_seconds = 12, int fps = 60,
                                                    std::optional<std::string> device = "vc_desk");
    // The same with these tracks.
    std::expected<Engine, std::string> start_engine(std::uint32_t replay_seconds, int fps, std::vector<Track> tracks);

    // A whole clip of `replay_seconds` from a running engine recording at `fps`, with a flash
    // and a tone every 2 s from its first second to its last, and ffmpeg alone recording the
    // same screen and sound at the same time, twice: from the sound server's monitor, which
    // ffmpeg stamps by the server's word of its latency, and from the ALSA device the engine
    // records, which it stamps by when its periods come. Each of them puts the sound a little
    // off the truth, by some 10 ms and more from run to run, and not by the same amount; the
    // truth lies between them. Each one's offsets, edge by edge, each edge numbered by the
    // flash it answers: ffmpeg alone stamps its files with the wall clock, and the clip lies
    // where the ring's list puts its segments (both against the wall clock at the first flash).
    struct WholeClip {
        EdgeOffsets clip, alone, alone_alsa;
        ClipInfo info;
        CueComparison compared() const { return compare_cue_by_cue(clip.each, alone.each, alone_alsa.each); }
    };
    std::expected<WholeClip, std::string> whole_clip(Engine& engine, std::uint32_t replay_seconds, int fps);

    // A steady tone for a whole clip of `replay_seconds`, recorded by a new engine, by ffmpeg
    // alone and by a witness reader of the same monitor, all at once; the breaks of each.
    struct ToneBreaks {
        Breaks clip, ffmpeg_alone, witness;
    };
    std::expected<ToneBreaks, std::string> tone_breaks(std::uint32_t replay_seconds);

    // The steady tone from a device that hands it over in blocks of `block` (BlockTone), the
    // sound server's default source, for a whole clip of `replay_seconds` recorded by a new
    // engine on the default device and by ffmpeg alone on that source at the same time; the
    // breaks of each (no witness: ffmpeg alone reads the source itself). ffmpeg alone lays
    // the samples end to end, so a block the tone's writer handed over late (a busy machine)
    // leaves no hole there; such blocks are counted apart, with the clip's holes that fall in
    // them (placed on the wall clock by where the ring's list puts the clip).
    struct BlockBreaks {
        Breaks clip, ffmpeg_alone;
        std::size_t late_blocks = 0;
        std::size_t clip_holes_of_late_blocks = 0;
    };
    std::expected<BlockBreaks, std::string> block_tone_breaks(std::chrono::milliseconds block,
                                                              std::uint32_t replay_seconds);

    // Two tracks at once: the steady tone played into the null sink, recorded from its
    // monitor ("vc_desk"), and beside it the steady tone from a device in blocks of `block`,
    // the sound server's default source; each recorded by ffmpeg alone as well. The breaks of
    // each track in a whole clip and in ffmpeg alone.
    struct TwoTrackBreaks {
        BlockBreaks regular, in_blocks;
    };
    std::expected<TwoTrackBreaks, std::string> two_track_breaks(std::chrono::milliseconds block,
                                                                std::uint32_t replay_seconds);

private:
    // ffmpeg alone recording the screen and the sound server's monitor (or, with `alsa`, the
    // ALSA device "vc_desk") into `file`, once it has begun to write it.
    std::expected<Process, std::string> start_alone(const std::filesystem::path& file, int fps, bool alsa = false);
    // Ends it as a user would (ffmpeg finishes its file on SIGINT).
    static void stop_alone(Process& ffmpeg);
    // The end of the newest segment the ring lists (0 for none); each look also notes where
    // the ring's timeline lies on the wall clock (ring_zero_).
    double newest_listed_end();
    // A pipe source of its own (named "blocks-N", its FIFO "blocks-N.fifo" in the rig's
    // home) made the sound server's default source; its name.
    std::string add_block_source();
    // A whole clip of `replay_seconds` from a new engine recording `tracks` at 30 fps, saved
    // three seconds past its start; the engine is stopped.
    std::expected<ClipInfo, std::string> clip_past_the_start(std::uint32_t replay_seconds, std::vector<Track> tracks);
    // Where `clip`, the newest of the ring when it was saved, starts on the wall clock
    // (seconds since the epoch), from the segments its join was given and the ring's list.
    std::expected<double, std::string> clip_start(const ClipInfo& clip);
    // Saves a clip once the ring lists `seconds` since the engine started.
    std::expected<ClipInfo, std::string> save_when_listed(Engine& engine, double seconds);

    TempDir home_;
    XvfbServer xvfb_;
    ScopedEnv env_;
    PulseServer pulse_;
    std::optional<PacedTone> tone_;
    std::optional<RootFlash> flash_;
    EncoderProbes probes_;
    Clock::time_point engine_started_;
    // The wall clock (seconds since the epoch) at the running ring's time 0, as closely as the
    // list shows it: the earliest of each listing's time less the end it lists (a segment is
    // listed once its end has been grabbed, encoded and muxed, never before).
    std::optional<double> ring_zero_;
    int references_ = 0;
};

}  // namespace vc::test
