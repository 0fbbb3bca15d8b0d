// The sound of a join. The join copies the chosen segments into the clip as they are, and
// writes the clip's header before it copies a packet: it must know each sound stream's
// format by then, and it learns it from the first segment of its list, or else from the
// packets it reads ahead before it begins (five seconds' or five megabytes' worth). A
// recording starved of time writes seconds without a sound packet at all; a list that begins
// with more of them than that read ahead fails ("sample rate not set") though every second
// of picture is there. So before the join the chosen segments are looked at, from the oldest
// until one holds sound of every stream: when the first does not, a copy of the first that
// does leads the list, kept out of the clip (it ends before its first packet), to give the
// join every format; a stream without a packet in any chosen segment is left out of the clip.
// Thread "engine", during a save, before the join's segments are watched (the look is a read
// of them too).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/ring_list.hpp"

namespace vc {

struct JoinSound {
    // The chosen segment whose copy leads the list, when the first lacks a stream's sound.
    std::optional<std::size_t> primer;
    // The sound streams the clip keeps, in order; all of them when nothing was found out.
    std::vector<std::size_t> kept;
    std::size_t streams = 0;

    // Every stream as the ring holds it, with no copy: the join as it always went.
    static JoinSound as_recorded(std::size_t streams);
    // The picture alone.
    static JoinSound picture_only(std::size_t streams) { return {std::nullopt, {}, streams}; }

    bool keeps_all() const { return kept.size() == streams; }
};

// The plan from which sound streams each of the oldest chosen segments holds a packet of, in
// order, up to the first that holds every stream (or all of them, when none does). Where no
// segment holds every stream that has sound, the copy is of the segment where the last of
// them begins: the join may still read the others ahead, and a join refused is done again
// with the picture alone.
JoinSound plan_join_sound(const std::vector<std::vector<bool>>& heard);

// Looks at the chosen segments of `ring_dir` for `streams` sound streams and plans. A segment
// that cannot be read, or that lists another number of sound streams, ends the look: the
// join then goes as it always did, with every stream and no copy. Usually the first segment
// holds every stream, and is read only up to the first packet of each; a stream silent
// throughout has every chosen segment read whole, about what the join itself reads.
JoinSound look_for_sound(const std::filesystem::path& ring_dir, const std::vector<Segment>& chosen,
                         std::size_t streams);

// The concat list's entry of the copy that leads it: it adds no packet and no time, so that
// the list's own segments stand where they would without it.
std::string primer_list_entry(const std::filesystem::path& primer);

// The join's maps: "-map 0" when it keeps every stream, else the picture and the kept sound
// streams one by one.
std::vector<std::string> join_map_args(const JoinSound& sound);

}  // namespace vc
