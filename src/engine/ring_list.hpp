// The ring list, "ring.csv": the recorder's ffmpeg lists its newest segments there, one
// "name,start,end" line each. A save reads it to choose the segments it joins. Nothing here
// keeps state; any thread may call it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"

namespace vc {

// One entry of "ring.csv".
struct Segment {
    std::string name;
    double duration = 0.0;  // end - start, or 0 when that is not above 0
    double end = 0.0;

    bool operator==(const Segment&) const = default;
};

// A decimal number as the ring list writes it: sign, digits with an optional point and
// fraction, optional exponent; inf, infinity and nan in any case. Anything else (blanks,
// hex, a bare exponent) gives nullopt.
std::optional<double> parse_decimal(std::string_view text);

// "name,start,end[,ignored...]"; nullopt for a line that does not parse.
std::optional<Segment> parse_segment_line(std::string_view line);

// Every line of the list that parses, in line order (a CR before the LF is dropped).
std::vector<Segment> parse_ring_list(std::string_view text);

// Each segment as long as from its start to the next one's, where the list gives it more:
// at rates whose frame is an odd number of half 90 kHz ticks (32, 96 and 160 fps) ffmpeg
// lists each segment's end one tick past the next one's start, and a join that laid them by
// those lengths would leave a tick's gap wherever two meet (a larger overlap, of a list gone
// wrong, is taken off the same way: a clip's seconds never overlap). Only the length
// changes: each end stays as listed (the newest one's is what the next save compares). A
// segment listed without a length, or before a gap, keeps its length.
void lay_end_to_end(std::vector<Segment>& segments);

// The newest segments whose durations add up to at least `replay_seconds` (all of them when
// they never do), oldest first.
std::vector<Segment> choose_segments(const std::vector<Segment>& segments, std::uint32_t replay_seconds);

// How long a clip of these segments, recorded at `fps`, is: their lengths added up, oldest
// first, to the microsecond, as the list gives its times (ten lengths of a sound recording
// add up to 9.999999999999998 unrounded), after they are taken to the nearest whole number of
// frames when they lie within a hundredth of a frame of one (the newest segment of a 160 fps
// recording is listed a 90 kHz tick longer than its frames).
double clip_seconds(const std::vector<Segment>& segments, std::uint32_t fps);

// The end of the newest segment the list names, from its last line alone (the list of a
// long replay holds hundreds); nullopt when there is no list yet or its last line does not
// parse.
std::optional<double> read_newest_end(const std::filesystem::path& ring_dir);

// The list's text from the ring directory. The recorder may not have listed its first
// segment yet: a missing list is waited for about half a second, then NothingRecorded.
[[nodiscard]] Result<std::string> read_ring_list(const std::filesystem::path& ring_dir);

}  // namespace vc
