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

// The longest the audio mixer may hold the stream back for a device whose audio is late
// (one that hands it over in blocks, a starved sound server). ffmpeg takes the picture on
// only as far as the sound has come, and holds every frame it grabs meanwhile whole, width
// x height x 4 bytes, in its grab queue: those frames get kWaitingFramesBudget, and the
// wait is as long as they last at `fps` (the fallback screen's size is not known: taken as
// 4K), between the mixer's kLateBudget and kLongestAudioWait. A second at 1280x720 and
// 60 fps, half of one at 1920x1080, an eighth at 3840x2160.
inline constexpr std::uint64_t kWaitingFramesBudget = std::uint64_t{256} << 20;
std::chrono::milliseconds longest_audio_wait(const Screen& screen, std::uint32_t fps);

// Reads fps, quality, replay_seconds and tracks of `config` (the tracks that opened, so the
// audio input matches the sample stream on standard input) and the DISPLAY variable.
std::vector<std::string> ring_args(const Config& config, Encoder encoder,
                                   const std::filesystem::path& ring_dir, const Screen& screen);

}  // namespace vc
