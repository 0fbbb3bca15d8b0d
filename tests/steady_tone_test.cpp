// Which holes of a clip a block source's own late blocks account for (support/steady_tone.hpp):
// a hole is the source's only where the clip, placed on the wall clock, held the late block's
// sound, give or take how well the clip's place is known.
#include <gtest/gtest.h>

#include <vector>

#include "support/steady_tone.hpp"

namespace vc::test {
namespace {

struct Case {
    const char* name;
    std::vector<double> holes;  // seconds from the start of the tone looked at
    std::vector<LateBlock> late;
    std::size_t of_late_blocks;
};

// The clip's first sample lay at 1000 s on the wall clock; the tone is looked at from 0.05 s
// into it, so a hole at 4.95 s lies at 1005 s.
constexpr double kStart = 1000.0;
constexpr double kFrom = 0.05;

const std::vector<Case> kCases = {
    {"no block came late", {4.95}, {}, 0},
    {"a hole in the sound of a late block", {4.95}, {{1004.85, 1005.15, 0.07}}, 1},
    {"a hole of every late block", {4.95, 9.95}, {{1004.85, 1005.15, 0.07}, {1009.9, 1010.2, 0.2}}, 2},
    {"a hole just past a late block's sound, as far as the clip's place is unsure", {4.95},
     {{1004.7, 1004.9, 0.07}}, 1},
    {"a hole further from it is the clip's own", {4.95}, {{1004.5, 1004.8, 0.07}}, 0},
    {"a late block elsewhere accounts for nothing", {4.95, 12.0}, {{1002.0, 1002.3, 0.3}}, 0},
};

TEST(BlockTone, HolesWhereTheSourceHandedItsBlockOverLateAreTheSources) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Breaks breaks;
        breaks.holes = c.holes;
        breaks.from = kFrom;
        EXPECT_EQ(holes_of_late_blocks(breaks, kStart, c.late), c.of_late_blocks);
    }
}

}  // namespace
}  // namespace vc::test
