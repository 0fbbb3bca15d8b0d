// What a save learns of the sound in its segments before it joins them: the MPEG-TS scan
// of a segment (which sound streams hold a packet), fed as a file is read, in pieces of any
// size; and the plan made from where each stream's sound begins.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/join_sound.hpp"
#include "engine/segment_sound.hpp"

namespace vc {
namespace {

// These are the PIDs the test streams use; kTable is where the association below points program
// 1's map.
constexpr std::uint16_t kVideo = 0x100;
constexpr std::uint16_t kMic = 0x101;
constexpr std::uint16_t kDesk = 0x102;
constexpr std::uint16_t kTable = 0x1000;

std::string packet(std::uint16_t pid, bool unit_start, const std::string& payload = {}) {
    // The header is the sync byte, then the unit-start flag (0x40) with the PID's top bits, then
    // the PID's low byte, then 0x10 for payload only. The packet is padded with 0xff to
    // kPacketBytes.
    std::string bytes{0x47, static_cast<char>((unit_start ? 0x40 : 0) | pid >> 8), static_cast<char>(pid & 0xff), 0x10};
    bytes += payload;
    bytes.resize(SegmentSoundScan::kPacketBytes, static_cast<char>(0xff));
    return bytes;
}

// A table section after a pointer of 0, its length counting the CRC that ends it.
std::string section(unsigned char table, const std::string& body) {
    // 0xb0 sets the section-syntax and reserved bits above the 12-bit length. For example, a
    // 13-byte body gives a length of 17.
    const std::size_t length = body.size() + 4;
    return std::string{0, static_cast<char>(table), static_cast<char>(0xb0 | length >> 8), static_cast<char>(length & 0xff)} +
           body + std::string(4, '\x5a');
}

std::string association() {
    // The network table (program 0) first, then program 1.
    const std::string body{0, 1, static_cast<char>(0xc1), 0, 0, 0, 0, static_cast<char>(0xe0), 0x10,
                           0, 1, static_cast<char>(0xe0 | kTable >> 8), static_cast<char>(kTable & 0xff)};
    return packet(0, true, section(0x00, body));
}

std::string program(const std::vector<std::pair<unsigned char, std::uint16_t>>& streams) {
    // The program's own descriptor (2 bytes) must be stepped over.
    std::string body{0, 1, static_cast<char>(0xc1), 0, 0, static_cast<char>(0xe1), 0, static_cast<char>(0xf0), 2, 0x05, 0};
    for (const auto& [type, pid] : streams)
        body += std::string{static_cast<char>(type), static_cast<char>(0xe0 | pid >> 8), static_cast<char>(pid & 0xff),
                            static_cast<char>(0xf0), 0};
    return packet(kTable, true, section(0x02, body));
}

// Sound stream 0 is kMic and stream 1 is kDesk, in table order; sound() reports them in that
// order.
const std::string kTables = association() + program({{0x1b, kVideo}, {0x0f, kMic}, {0x0f, kDesk}});

TEST(SegmentSound, PacketsThatBeginInTheFile) {
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<std::vector<bool>> sound;
        bool done;
    };
    const Case cases[] = {
        {"the tables alone", kTables, std::vector<bool>{false, false}, false},
        {"a picture and the second stream's sound", kTables + packet(kVideo, true) + packet(kDesk, true),
         std::vector<bool>{false, true}, false},
        {"the rest of a sound packet begun elsewhere is none", kTables + packet(kMic, false), std::vector<bool>{false, false},
         false},
        {"both streams", kTables + packet(kDesk, true) + packet(kVideo, false) + packet(kMic, true),
         std::vector<bool>{true, true}, true},
        {"sound before its table is read counts for nothing",
         association() + packet(kMic, true) + program({{0x1b, kVideo}, {0x0f, kMic}}), std::vector<bool>{false}, false},
        {"a picture alone has no sound to wait for", association() + program({{0x1b, kVideo}}), std::vector<bool>{},
         true},
        {"no table", packet(kVideo, true) + packet(kMic, true), std::nullopt, false},
        {"no MPEG-TS", std::string(3 * SegmentSoundScan::kPacketBytes, 'x'), std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SegmentSoundScan whole;
        whole.feed(c.bytes);
        EXPECT_EQ(whole.sound(), c.sound);
        EXPECT_EQ(whole.done(), c.done);
        // Read in pieces that cut packets anywhere: the same.
        SegmentSoundScan pieces;
        // Seven does not divide the packet size, so the pieces cut headers and sections at
        // changing offsets.
        for (std::size_t at = 0; at < c.bytes.size(); at += 7) pieces.feed(std::string_view(c.bytes).substr(at, 7));
        EXPECT_EQ(pieces.sound(), c.sound);
    }
}

TEST(JoinSound, PlanFromWhichSegmentsHoldEachStreamsSound) {
    struct Case {
        const char* what;
        // Each entry holds a flag for each sound stream.
        std::vector<std::vector<bool>> heard;  // per segment looked at, oldest first
        std::optional<std::size_t> primer;
        std::vector<std::size_t> kept;
        std::vector<std::string> maps;
    };
    const std::vector<bool> both{true, true}, first{true, false}, second{false, true}, none{false, false};
    const Case cases[] = {
        {"no sound recorded", {}, std::nullopt, {}, {"-map", "0"}},
        {"sound from the first segment", {both}, std::nullopt, {0, 1}, {"-map", "0"}},
        {"sound from the fourth", {none, none, none, both}, 3, {0, 1}, {"-map", "0"}},
        {"one stream begins later", {first, first, both}, 2, {0, 1}, {"-map", "0"}},
        {"the first that holds both, not where the last begins", {none, first, second, first, both}, 4, {0, 1},
         {"-map", "0"}},
        {"none holds both: where the last begins", {none, first, none, second}, 3, {0, 1}, {"-map", "0"}},
        {"a stream with no sound at all", {none, first, first}, 1, {0}, {"-map", "0:v", "-map", "0:a:0"}},
        {"a stream from the first segment beside one with none", {second, none}, std::nullopt, {1},
         {"-map", "0:v", "-map", "0:a:1"}},
        {"no sound in any segment", {none, none}, std::nullopt, {}, {"-map", "0:v"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const JoinSound plan = plan_join_sound(c.heard);
        EXPECT_EQ(plan.primer, c.primer);
        EXPECT_EQ(plan.kept, c.kept);
        EXPECT_EQ(join_map_args(plan), c.maps);
    }
}

TEST(JoinSound, TheCopyThatLeadsTheListAddsNothing) {
    // This is a concat-list entry cut to zero length, placed first in the list.
    EXPECT_EQ(primer_list_entry("/r/save_sound.ts"), "file '/r/save_sound.ts'\noutpoint 0\nduration 0\n");
}

}  // namespace
}  // namespace vc
