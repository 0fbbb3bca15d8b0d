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

// A clip's breaks that neither reference recorded beside it shares: the recordings start
// apart, and are lined up by the holes they share.
TEST(SteadyTone, BreaksOfTheClipsOwnAreThoseNoReferenceShares) {
    struct Case {
        const char* name;
        std::vector<double> clip, alone, witness;
        std::size_t splices;
        std::size_t own;
    };
    const Case cases[] = {
        {"no break anywhere", {}, {}, {}, 0, 0},
        {"a server stall: holes in every recording, the clip's 50 ms earlier by its start, and one more of the clip's "
         "beside each (as seen in a run)",
         {3.26, 17.12, 17.22, 17.72, 19.33, 19.41}, {17.27, 17.77, 19.46}, {17.27, 17.77, 19.46}, 0, 1},
        {"the same holes, the references started 2 s earlier", {17.22, 17.72, 19.41}, {19.22, 19.72, 21.41}, {}, 0, 0},
        {"holes of the clip alone, where the references have none", {4.0, 9.0}, {}, {}, 0, 2},
        {"holes of the clip where the references have none, beside holes they share", {4.0, 9.0, 12.0},
         {12.05}, {12.05}, 0, 2},
        {"a hole of the clip 300 ms from the shared one is its own", {12.0, 12.3}, {12.0}, {}, 0, 1},
        {"splices are always the clip's own", {}, {}, {}, 2, 2},
        {"shared with the witness only", {8.0}, {}, {8.01}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Breaks clip, alone, witness;
        clip.holes = c.clip;
        clip.splices.assign(c.splices, 1.0);
        alone.holes = c.alone;
        witness.holes = c.witness;
        EXPECT_EQ(breaks_of_its_own(clip, {&alone, &witness}), c.own);
    }
}

}  // namespace
}  // namespace vc::test
