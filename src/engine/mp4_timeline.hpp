// The picture's timeline as a joined clip's own index gives it: the frames of its first
// video track and how long each stands, read from the MP4's "moov" box (its sample table),
// without reading the media itself (the join puts that box first, "+faststart"). A save
// counts its frames against the segments it chose: a segment that the recorder cut short
// under the join leaves frames out. Pure parsing apart from read_mp4_timeline; thread
// "engine".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vc {

struct Mp4Timeline {
    // Frames in a row that stand equally long: `count` frames of `delta` each. A trivial
    // pair: the table of a long clip is copied as bytes.
    struct Run {
        std::uint32_t count;
        std::uint32_t delta;
    };
    std::uint32_t timescale = 0;  // units a second
    std::vector<Run> runs;        // in decoding order
};

// The first video track's timeline from the bytes of a "moov" box's contents; nullopt when
// they hold no video track with a usable sample table.
std::optional<Mp4Timeline> parse_moov(std::string_view moov);

// The same, read from an MP4 file; nullopt when it has no "moov" box (or one too large to be
// a clip's index) or parse_moov finds nothing.
std::optional<Mp4Timeline> read_mp4_timeline(const std::filesystem::path& file);

// The frames a join should have kept and the frames it kept, when some are missing.
struct MissingFrames {
    std::uint64_t held = 0;    // frames in the clip
    // Frames in its segments' listed seconds, less the sound's priming that the recording's
    // first segment is listed from: what a whole clip would hold.
    std::uint64_t listed = 0;
};

// Whether the timeline holds every frame of `listed_seconds` of segments recorded at `fps`,
// by count: the ring is written at that constant rate and each segment is listed from its
// first picture to its last frame's end, which is the next segment's first picture (at 32,
// 96 and 160 fps one 90 kHz tick past it, which the save takes off: lay_end_to_end), so a
// whole clip holds listed_seconds x fps frames, whatever their lengths. The lengths are no guide to the rate: on the 90 kHz clock a frame
// of most rates is no whole number of ticks, so they alternate between two values, and a
// join lays B-frame segments a little apart by their sound. A segment cut short under the
// join loses frames. Half a frame is let pass for the list's rounding (its microseconds and
// the 90 kHz ticks come to a sixth of a frame at 240 fps over 600 s) and one whole frame
// besides, so that a gap of two frames is found. The recording's first segment
// (`holds_recording_start`) is listed from its first packet, which comes before its first
// picture by the sound encoder's priming (an AAC frame) or by the frames an encoder with
// B-frames holds back, so that much more is let pass: at most 10.6 frames at 240 fps, less
// than a second at any rate. nullopt: nothing is missing.
std::optional<MissingFrames> find_missing_frames(const Mp4Timeline& timeline, double listed_seconds,
                                                 std::uint32_t fps, bool holds_recording_start);

}  // namespace vc
