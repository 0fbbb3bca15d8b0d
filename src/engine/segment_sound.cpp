/*
 * Tells which sound streams of an MPEG-TS segment carry any packet. feed cuts the bytes it is
 * given into 188-byte packets, keeping a packet cut between two pieces in partial_, and hands each
 * to packet. The association table on pid 0 first names the program's table pid; that table then
 * lists the sound pids. From then on, each packet that begins a unit on one of those pids sets its
 * entry in heard_. read_segment_sound drives the scan over a file in 64-packet reads and stops as
 * soon as done() holds.
 */
#include "engine/segment_sound.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "engine/file_descriptor.hpp"

namespace vc {
namespace {

constexpr char kSync = 0x47;
constexpr std::uint16_t kAssociationPid = 0;
constexpr unsigned char kAssociationTable = 0x00;
constexpr unsigned char kProgramTable = 0x02;
// A table's CRC ends its section.
constexpr std::size_t kCrc = 4;

// Read through unsigned char so a byte above 0x7f gives 128 to 255, not a negative value where
// char is signed.
unsigned byte(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }

std::uint16_t pid_at(std::string_view bytes, std::size_t at) {
    // A pid is 13 bits: the low five bits of one byte, then all of the next. For example, bytes
    // 0xE1 0x00 give 0x100.
    return static_cast<std::uint16_t>((byte(bytes, at) & 0x1f) << 8 | byte(bytes, at + 1));
}

// Section and entry lengths are 12 bits: the low four bits of one byte, then the next. For
// example, 0xB0 0x0D gives 13.
std::size_t length12_at(std::string_view bytes, std::size_t at) { return (byte(bytes, at) & 0x0f) << 8 | byte(bytes, at + 1); }

// MPEG audio, AAC in ADTS and in LATM, AC-3: what a recorder writes as sound.
bool is_sound(unsigned stream_type) {
    return stream_type == 0x03 || stream_type == 0x04 || stream_type == 0x0f || stream_type == 0x11 ||
           stream_type == 0x81;
}

// What a packet carries after its header and adaptation field.
std::string_view payload(std::string_view packet) {
    // Bit 0 of the control says a payload follows. Bit 1 says an adaptation field comes first,
    // whose length byte at 4 is not counted in itself: control 3 with length 7 puts the payload at
    // 12.
    const unsigned control = (byte(packet, 3) >> 4) & 0x3;
    if ((control & 0x1) == 0) return {};  // adaptation field only
    std::size_t at = 4;
    if ((control & 0x2) != 0) at += 1 + byte(packet, 4);
    return at < packet.size() ? packet.substr(at) : std::string_view();
}

bool starts_unit(std::string_view packet) { return (byte(packet, 1) & 0x40) != 0; }

std::uint16_t packet_pid(std::string_view packet) { return pid_at(packet, 1); }

// The section a table packet begins, without its CRC; empty when it does not fit the packet.
std::string_view section_in(std::string_view payload, unsigned char table) {
    if (payload.empty()) return {};
    const std::size_t pointer = byte(payload, 0);
    // The pointer byte says how far past itself the section starts, and the section must have its
    // table id and two length bytes.
    if (1 + pointer + 3 > payload.size()) return {};
    const std::string_view section = payload.substr(1 + pointer);
    if (byte(section, 0) != table) return {};
    const std::size_t length = length12_at(section, 1);
    // The length counts the bytes after the first three, CRC included, so a table must fit one
    // packet. For example, length 13 gives a 16-byte section, of which 12 are returned.
    if (3 + length > section.size() || length < kCrc) return {};
    return section.substr(0, 3 + length - kCrc);
}

}  // namespace

void SegmentSoundScan::feed(std::string_view bytes) {
    if (!partial_.empty()) {
        const std::size_t wanted = std::min(kPacketBytes - partial_.size(), bytes.size());
        partial_.insert(partial_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(wanted));
        bytes.remove_prefix(wanted);
        if (partial_.size() < kPacketBytes) return;
        const std::vector<char> whole = std::move(partial_);
        partial_.clear();
        packet(std::string_view(whole.data(), whole.size()));
    }
    // Once done() holds, the rest of this piece is dropped unread, and nothing is kept for the
    // next one.
    while (bytes.size() >= kPacketBytes && !done()) {
        packet(bytes.substr(0, kPacketBytes));
        bytes.remove_prefix(kPacketBytes);
    }
    if (!done()) partial_.assign(bytes.begin(), bytes.end());
}

void SegmentSoundScan::packet(std::string_view bytes) {
    // Packets are never resynchronised: one without the sync byte ends the whole scan as broken.
    if (bytes[0] != kSync) {
        broken_ = true;
        return;
    }
    const std::uint16_t pid = packet_pid(bytes);
    // After the program table is read, no table is read again, and only unit-starting packets of
    // the listed pids count.
    if (sound_pids_) {
        if (!starts_unit(bytes)) return;
        const auto found = std::find(sound_pids_->begin(), sound_pids_->end(), pid);
        if (found != sound_pids_->end()) heard_[static_cast<std::size_t>(found - sound_pids_->begin())] = true;
        return;
    }
    if (!starts_unit(bytes)) return;
    if (pid == kAssociationPid && !table_pid_) {
        const std::string_view section = section_in(payload(bytes), kAssociationTable);
        // Each program: its number, then its table's pid; number 0 names the network table.
        for (std::size_t at = 8; at + 4 <= section.size(); at += 4) {
            if (byte(section, at) == 0 && byte(section, at + 1) == 0) continue;
            table_pid_ = pid_at(section, at + 2);
            break;
        }
        return;
    }
    if (table_pid_ && pid == *table_pid_) program_table(section_in(payload(bytes), kProgramTable));
}

void SegmentSoundScan::program_table(std::string_view section) {
    // An empty section, from a table that did not fit its packet, lands here as broken too.
    if (section.size() < 12) {
        broken_ = true;
        return;
    }
    std::vector<std::uint16_t> pids;
    // Bytes 10 and 11 give the length of the program's own descriptors, which are skipped. Each
    // stream entry is then a type, a pid and a 12-bit length of the descriptors that follow.
    std::size_t at = 12 + length12_at(section, 10);
    while (at + 5 <= section.size()) {
        if (is_sound(byte(section, at))) pids.push_back(pid_at(section, at + 1));
        at += 5 + length12_at(section, at + 3);
    }
    // A program with no sound streams gives an empty list, and done() is then true at once,
    // because all_of holds on an empty range.
    heard_.assign(pids.size(), false);
    sound_pids_ = std::move(pids);
}

std::optional<std::vector<bool>> SegmentSoundScan::sound() const {
    if (broken_ || !sound_pids_) return std::nullopt;
    return heard_;
}

bool SegmentSoundScan::done() const {
    return broken_ || (sound_pids_ && std::all_of(heard_.begin(), heard_.end(), [](bool heard) { return heard; }));
}

std::optional<std::vector<bool>> read_segment_sound(const std::filesystem::path& segment) {
    const FileDescriptor fd(::open(segment.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    // The sound of a second usually begins within its first few packets.
    std::array<char, 64 * SegmentSoundScan::kPacketBytes> buffer;
    SegmentSoundScan scan;
    while (!scan.done()) {
        const auto got = fd.read_some(buffer.data(), buffer.size());
        // A failed read gives nullopt, and so does end of file before the program table, through
        // sound().
        if (!got) return std::nullopt;
        if (*got == 0) break;
        scan.feed(std::string_view(buffer.data(), *got));
    }
    return scan.sound();
}

}  // namespace vc
