// LoggingFfmpeg: a pass-through "ffmpeg" script in a directory of its own, for
// VANTREL_FFMPEG. Each run appends its exact argument list to calls.log and then execs the
// real ffmpeg found on PATH when the wrapper was made, so the process keeps its pid, its
// process group and its parent-death signal, and behaves as the real ffmpeg in every way
// (but for the B-frames it may be told to add).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/environment.hpp"

namespace vc::test {

class LoggingFfmpeg {
public:
    // Throws std::runtime_error when no ffmpeg is on PATH. With `ring_b_frames`, the ring's
    // run (its arguments hold "segment") gets "-bf 2" after libx264's "-tune zerolatency"
    // (which alone turns B-frames off): a ring encoded with B-frames, as h264_vaapi makes
    // them by default, on a machine without a GPU. The log holds the arguments as run.
    explicit LoggingFfmpeg(bool ring_b_frames = false);

    // The directory to put into VANTREL_FFMPEG.
    const std::filesystem::path& dir() const { return dir_.path(); }

    // One argument list per run so far, in the order the runs started.
    std::vector<std::vector<std::string>> calls() const;

private:
    TempDir dir_;
};

}  // namespace vc::test
