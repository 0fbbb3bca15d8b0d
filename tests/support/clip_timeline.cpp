/*
 * Reads a clip's packet timestamps through ffprobe and measures how far each step between
 * neighbouring packets strays from the stream's own step. packet_times runs ffprobe on one stream
 * and returns its times sorted. steps_of turns those times into a StreamSteps summary.
 * clip_timeline does this for the first video stream, then for the first audio stream when asked,
 * and returns the first error it meets. video_stream_entries is a separate ffprobe query that
 * gives an empty string where the others give an error.
 */
#include "support/clip_timeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/process.hpp"

namespace vc::test {
namespace {

// A step counts as off when it differs from the own step by more than 1 ms: at 60 fps a frame
// lasts 16.67 ms, so a step of 18 ms is off and one of 17.5 ms is not.
constexpr double kTolerance = 0.001;
// One AAC frame of 1024 samples at 48 kHz, about 21.33 ms, is the audio stream's own step.
constexpr double kAacFrame = 1024.0 / 48000.0;

std::expected<std::vector<double>, std::string> packet_times(const std::filesystem::path& clip, const char* stream) {
    Command command("ffprobe", {"-v", "error", "-select_streams", stream, "-show_entries", "packet=pts_time", "-of",
                                "csv=p=0", clip.string()});
    command.stdin_mode = Stdio::null_device;
    auto output = Process::output(std::move(command));
    if (!output) return std::unexpected("cannot run ffprobe: " + format_os_error(output.error()));
    if (!output->status.success())
        return std::unexpected("ffprobe " + clip.string() + ": " + output->status.text() + ": " + output->stderr_bytes);
    std::vector<double> times;
    const std::string& text = output->stdout_bytes;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        // Blank lines, such as the one after the final newline, and N/A lines (packets without a
        // timestamp) add no time.
        if (!line.empty() && line != "N/A") times.push_back(std::strtod(line.c_str(), nullptr));
        start = end + 1;
    }
    if (times.empty()) return std::unexpected(std::string("no packet of stream ") + stream + " in " + clip.string());
    // Packets are stored in decoding order; the timeline is their presentation order.
    std::sort(times.begin(), times.end());
    return times;
}

StreamSteps steps_of(const std::vector<double>& times, double step) {
    StreamSteps steps;
    steps.packets = times.size();
    steps.step = step;
    if (times.empty()) return steps;
    for (std::size_t i = 1; i < times.size(); ++i) {
        // For example, packets at 0.000 and 0.035 s with a 1/60 s step are 18.3 ms off, and 0.000
        // is recorded as that step's start.
        const double off = std::abs(times[i] - times[i - 1] - step);
        steps.worst = std::max(steps.worst, off);
        if (off > kTolerance) steps.off.push_back(times[i - 1]);
    }
    // The length includes the last packet's own duration: 1800 video packets at 1/30 s from 0 to
    // 59.967 s give 60.000 s.
    steps.length = times.back() + step - times.front();
    steps.first = times.front();
    return steps;
}

std::string describe(const char* name, const StreamSteps& steps) {
    char text[160];
    std::snprintf(text, sizeof text, "%s %zu packets over %.3f s, %zu steps off (worst %.2f ms)", name, steps.packets,
                  steps.length, steps.off.size(), steps.worst * 1e3);
    std::string out = text;
    // At most the first six off-step starts are printed, which keeps the message to one short
    // line.
    for (std::size_t i = 0; i < steps.off.size() && i < 6; ++i) {
        std::snprintf(text, sizeof text, "%s%.3f", i == 0 ? " at " : " ", steps.off[i]);
        out += text;
    }
    return out;
}

}  // namespace

std::string ClipTimeline::text() const { return describe("video", video) + "; " + describe("audio", audio); }

std::expected<ClipTimeline, std::string> clip_timeline(const std::filesystem::path& clip, int fps, bool sound) {
    const auto video = packet_times(clip, "v:0");
    if (!video) return std::unexpected(video.error());
    ClipTimeline timeline{steps_of(*video, 1.0 / fps), {}};
    if (!sound) return timeline;
    const auto audio = packet_times(clip, "a:0");
    if (!audio) return std::unexpected(audio.error());
    timeline.audio = steps_of(*audio, kAacFrame);
    return timeline;
}

std::string video_stream_entries(const std::filesystem::path& clip, const std::string& entries, char separator) {
    Command command("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=" + entries, "-of",
                                std::string("csv=p=0:s=") + separator, clip.string()});
    command.stdin_mode = Stdio::null_device;
    auto output = Process::output(std::move(command));
    // Any failure, whether ffprobe cannot start or exits unsuccessfully, yields an empty string
    // rather than an error.
    if (!output || !output->status.success()) return "";
    // Only the first output line is kept, and its trailing carriage returns and separators are
    // trimmed, so "width,height" gives for example "1920,1080".
    std::string text = output->stdout_bytes.substr(0, output->stdout_bytes.find('\n'));
    while (!text.empty() && (text.back() == '\r' || text.back() == separator)) text.pop_back();
    return text;
}

}  // namespace vc::test
