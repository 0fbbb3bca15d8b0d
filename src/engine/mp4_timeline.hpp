// The picture's timeline as a joined clip's own index gives it: how long each frame of its
// first video track stands, read from the MP4's "moov" box (its sample table), without
// reading the media itself (the join puts that box first, "+faststart"). A save holds it
// against the segments it chose: a segment that the recorder cut short under the join
// leaves frames out. Pure parsing apart from read_mp4_timeline; thread "engine".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vc {

struct Mp4Timeline {
    // Frames in a row that stand equally long: `count` frames of `delta` each.
    struct Run {
        std::uint32_t count = 0;
        std::uint32_t delta = 0;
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
    std::uint64_t listed = 0;  // frames in its segments' listed seconds
};

// Whether the timeline holds every frame of `listed_seconds` of segments, by count: the ring
// is written at a constant frame rate and each segment is listed from its first picture to
// the next segment's, so a whole clip holds exactly listed_seconds of frames, whatever their
// lengths (a join lays B-frame segments a little apart by their sound, and the frames where
// they meet stand longer or shorter). A segment cut short under the join loses frames. Half a
// frame is let pass for rounding and one for a last frame without a length. The recording's
// first segment (`holds_recording_start`) is listed from its first packet, which comes
// before its first picture by the sound encoder's priming (an AAC frame) or by the frames
// an encoder with B-frames holds back, so that much more is let pass. A frame is the length
// most frames have. nullopt: nothing is missing, or the timeline gives nothing to go by.
std::optional<MissingFrames> find_missing_frames(const Mp4Timeline& timeline, double listed_seconds,
                                                 bool holds_recording_start);

}  // namespace vc
