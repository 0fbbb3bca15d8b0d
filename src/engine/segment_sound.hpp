// Which sound streams of a ring segment hold sound. A segment is an MPEG-TS file: its
// program table lists the streams, and a sound stream holds sound when a packet of it begins
// in the file. On a machine too starved for the recording, seconds go by in which the
// recorder's ffmpeg writes no sound at all, and a join that begins with such seconds cannot
// learn the sound's format from them (replay.cpp). Pure scanning apart from
// read_segment_sound; thread "engine", during a save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vc {

// Takes the bytes of one MPEG-TS file in order, from its start, in pieces of any size.
class SegmentSoundScan {
public:
    static constexpr std::size_t kPacketBytes = 188;

    void feed(std::string_view bytes);

    // The sound streams in the order the program lists them, each true once a packet of it
    // began; nullopt until the program table has been read, and for bytes that are no
    // MPEG-TS (or a table too long for one packet, which the recorder never writes).
    std::optional<std::vector<bool>> sound() const;

    // Nothing more can change: every sound stream holds sound, or the bytes are no MPEG-TS.
    bool done() const;

private:
    void packet(std::string_view packet);
    void program_table(std::string_view section);

    std::vector<char> partial_;              // the start of a packet cut between two pieces
    std::optional<std::uint16_t> table_pid_;  // the program's table, once the association names it
    std::optional<std::vector<std::uint16_t>> sound_pids_;
    std::vector<bool> heard_;
    bool broken_ = false;
};

// The scan of a whole segment file, read until it is done; nullopt when the file cannot be
// read or holds no program.
std::optional<std::vector<bool>> read_segment_sound(const std::filesystem::path& segment);

}  // namespace vc
