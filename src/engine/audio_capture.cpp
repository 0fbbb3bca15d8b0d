/*
 * Opens one audio track's device as a running capture stream whose callback copies each block of
 * samples into a shared frame queue. open_track picks the device and its default stream
 * configuration, builds a FrameQueue at the device rate and chooses one of five callbacks by
 * sample format. Each callback checks the block's format, then hands the samples to the matching
 * push function with a steady-clock timestamp and the block's loss flag. The returned TrackCapture
 * holds the stream, the queue and the ratio of device rate to kStreamRate used for resampling,
 * while stream errors are logged as warnings tagged with the track name.
 */
#include "engine/audio_capture.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "engine/audio_devices.hpp"
#include "engine/format.hpp"
#include "engine/log.hpp"
#include "engine/stream_rate.hpp"

namespace vc {
namespace {

// Views the block's data as block.samples values of Sample; a mismatched format aborts, because
// reading the buffer at the wrong width would misread every sample.
template <typename Sample>
std::span<const Sample> samples_of(const SampleBlock& block, SampleFormat expected) {
    if (block.format != expected) {
        std::fputs("host supplied incorrect sample type\n", stderr);
        std::abort();
    }
    return {static_cast<const Sample*>(block.data), block.samples};
}

}  // namespace

AudioHost default_audio_host() { return {}; }

// The timestamp is taken when the callback runs.
void capture_f32(const CaptureTarget& target, const SampleBlock& block) {
    push_frames_f32(*target.queue, samples_of<float>(block, SampleFormat::F32), target.channels,
                    std::chrono::steady_clock::now(), block.after_loss);
}
void capture_u8(const CaptureTarget& target, const SampleBlock& block) {
    push_frames_u8(*target.queue, samples_of<std::uint8_t>(block, SampleFormat::U8), target.channels,
                    std::chrono::steady_clock::now(), block.after_loss);
}
void capture_i16(const CaptureTarget& target, const SampleBlock& block) {
    push_frames_i16(*target.queue, samples_of<std::int16_t>(block, SampleFormat::I16), target.channels,
                    std::chrono::steady_clock::now(), block.after_loss);
}
void capture_u16(const CaptureTarget& target, const SampleBlock& block) {
    push_frames_u16(*target.queue, samples_of<std::uint16_t>(block, SampleFormat::U16), target.channels,
                    std::chrono::steady_clock::now(), block.after_loss);
}
void capture_i32(const CaptureTarget& target, const SampleBlock& block) {
    push_frames_i32(*target.queue, samples_of<std::int32_t>(block, SampleFormat::I32), target.channels,
                    std::chrono::steady_clock::now(), block.after_loss);
}

// Maps each of the five supported formats to its plain function; any other format yields an error
// naming the track, so open_track fails before a stream is opened.
Result<CaptureCallback> capture_callback(const std::string& track_name, SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: return capture_f32;
        case SampleFormat::U8: return capture_u8;
        case SampleFormat::I32: return capture_i32;
        case SampleFormat::I16: return capture_i16;
        case SampleFormat::U16: return capture_u16;
        default: break;
    }
    return audio_error(vc::format("{}: unsupported sample format {}", track_name, sample_format_name(format)));
}

void report_stream_error(const std::string& track_name, const std::string& error_text) {
    VC_WARN("engine::audio", vc::format("audio stream error: {}", error_text), log::field("label", track_name));
}

Result<TrackCapture> open_track(const AudioHost&, const Track& track) {
    const AudioDevice device = choose_track_device(track);
    const auto config = default_stream_config(device.pcm_name, track_direction(track.source));
    if (!config) return audio_error(vc::format("{} config: {}", track.name, config.error()));

    // Shared between the callback's target and the returned TrackCapture, so both the stream and
    // the mixer side hold the queue.
    auto queue = std::make_shared<FrameQueue>(config->rate);
    const auto chosen = capture_callback(track.name, config->format);
    if (!chosen) return std::unexpected(chosen.error());
    const CaptureCallback callback = *chosen;

    // Capture also for an output track: its configuration came from the playback side, and
    // what it plays is read back from the device's capture side.
    CaptureTarget target{queue, config->channels};
    // The lambda copies the target and function pointer, so the stream's callback keeps its own
    // reference to the queue.
    auto stream = CaptureStream::open(
        device.pcm_name, *config, [target, callback](const SampleBlock& block) { callback(target, block); },
        [name = track.name](const std::string& error) { report_stream_error(name, error); });
    if (!stream) return audio_error(vc::format("{}: {}", track.name, stream.error()));
    // The stream is started here; on failure it is released when this function returns.
    if (auto started = stream->start(); !started)
        return audio_error(vc::format("{}: start failed: {}", track.name, started.error()));

    VC_INFO("engine::audio", "audio source opened", log::field("label", track.name),
            log::field("device", device_name(device)), log::field("rate", config->rate),
            log::field("channels", config->channels), log::field("fmt", sample_format_name(config->format)));
    // The ratio is device rate over kStreamRate, so a device at twice kStreamRate gives 2.0;
    // resampling starts at position 0.0 with nothing pending.
    return TrackCapture{std::move(*stream), {}, static_cast<double>(config->rate) / kStreamRate, 0.0, std::move(queue),
                        track.volume};
}

}  // namespace vc
