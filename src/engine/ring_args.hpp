// The command line of the segment-ring recorder: the long-running ffmpeg that grabs one
// screen, takes the opened audio tracks from its standard input and keeps a ring of
// one-second MPEG-TS segments with "ring.csv" listing the newest. Built by the recorder start
// (on the thread that starts the engine) and appended to ffmpeg_command's base options.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/ffmpeg.hpp"
#include "engine/screens.hpp"
#include "engine/settings.hpp"

namespace vc {

// ffmpeg takes the picture on only as far as the sound has come, and holds every frame it
// grabs meanwhile whole, width x height x 4 bytes, in its grab queue: while the audio mixer
// waits for a device whose audio is late (one that hands it over in blocks, a starved sound
// server), and whenever the encoder lags the grab. The frames it holds, the queue's and the
// two on their way through, get kGrabbedFramesBudget: the queue holds as many as fit, a
// second's worth and ffmpeg's own 8 at most, and never fewer than those 8 (which ffmpeg
// would hold anyway: a 4K screen's frames do not fit more). The fallback screen's size is
// not known: it is taken as 4K.
inline constexpr std::uint64_t kGrabbedFramesBudget = std::uint64_t{256} << 20;
std::uint64_t grab_queue_frames(const Screen& screen, std::uint32_t fps);

// The longest the mixer may hold the stream back for late audio: as long as the grab
// queue's frames beyond ffmpeg's own 8 last, between the mixer's kLateBudget and
// kLongestAudioWait. A second at 1280x720 and 60 fps, a third of one at 1920x1080, the
// mixer's tenth of a second at 3840x2160.
std::chrono::milliseconds longest_audio_wait(const Screen& screen, std::uint32_t fps);

// Reads fps, quality, replay_seconds and tracks of `config` (the tracks that opened, so the
// audio input matches the sample stream on standard input) and the DISPLAY variable.
std::vector<std::string> ring_args(const Config& config, Encoder encoder,
                                   const std::filesystem::path& ring_dir, const Screen& screen);

}  // namespace vc
