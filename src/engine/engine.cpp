#include "engine/engine.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <system_error>

#include "engine/engine_loop.hpp"
#include "engine/format.hpp"
#include "engine/log.hpp"
#include "engine/recorder.hpp"
#include "engine/recording_pace.hpp"
#include "engine/replay.hpp"
#include "engine/ring_list.hpp"
#include "engine/settings_validation.hpp"

namespace vc {
namespace {

using Clock = std::chrono::steady_clock;

// Everything thread "engine" owns.
struct EngineThread {
    Sender<EngineEvent> events;
    Recorder recorder;
    Receiver<EngineCommand> commands;
    Config config;
    RecordingPace pace;
};

// How far behind the clock the recording has fallen, told when it first matters, when it
// has fallen much further and when it has caught up.
void look_at_pace(EngineThread& engine) {
    const auto newest_end = read_newest_end(engine.recorder.ring_dir);
    if (!newest_end) return;
    const auto notice = engine.pace.look(Clock::now(), *newest_end);
    if (!notice) return;
    VC_DEBUG("engine", "the recording's pace", log::field("behind_s", notice->seconds));
    engine.events.send(event::Message{
        pace_notice_text(*notice, engine.config.fps, engine.recorder.screen, engine.recorder.encoder)});
}

// What the user is told of a saved clip beside "Saved": the frames and the sound it lacks.
std::vector<std::string> what_the_clip_lacks(const SavedClip& saved) {
    std::vector<std::string> told;
    if (saved.missing)
        told.push_back(format("saved {} with a gap: it lacks {} of the {} frames of its segments", saved.clip.path,
                              saved.missing->listed - std::min(saved.missing->held, saved.missing->listed),
                              saved.missing->listed));
    if (saved.left_out) {
        std::string tracks;
        for (const std::string& name : saved.left_out->tracks) tracks += (tracks.empty() ? "" : ", ") + name;
        told.push_back(format("saved {} without the sound of {}: {}", saved.clip.path, tracks, saved.left_out->reason));
    }
    return told;
}

// A clip (new, or the last one again) that ends well before the moment it was asked for.
std::optional<std::string> clip_behind_text(const EngineThread& engine, Clock::time_point asked, const ClipInfo& clip,
                                            double newest_end) {
    const double behind = engine.pace.clip_behind(asked, newest_end);
    if (behind < RecordingPace::kFirstNotice) return std::nullopt;
    return format("saved {}, which ends {} s before the moment it was asked for: the recording is behind the clock",
                  clip.path, static_cast<std::uint64_t>(behind));
}

Clock::time_point handle_save(EngineThread& engine, Origin origin) {
    // The moment the clip is asked for: a delayed save runs when its delay has passed.
    const auto asked = Clock::now();
    Recorder& recorder = engine.recorder;
    const double newer_than = recorder.last_save ? recorder.last_save->newest_end : -INFINITY;
    auto outcome = save_replay(recorder.ring_dir, engine.config.clips_dir, engine.config.replay_seconds,
                               engine.config.fps, newer_than, origin, recorder.track_names);
    std::vector<std::string> told;
    if (!outcome) {
        engine.events.send(event::Message{format_engine_error(outcome.error())});
    } else if (auto* saved = std::get_if<SavedClip>(&*outcome)) {
        recorder.last_save = LastSave{saved->clip, saved->newest_end};
        told = what_the_clip_lacks(*saved);
        if (auto late = clip_behind_text(engine, asked, saved->clip, saved->newest_end)) told.push_back(std::move(*late));
        engine.events.send(event::ClipSaved{std::move(saved->clip)});
    } else if (recorder.last_save) {
        // Nothing new: the same clip again, and it ends still further before this moment.
        const LastSave& last = *recorder.last_save;
        if (auto late = clip_behind_text(engine, asked, last.clip, last.newest_end)) told.push_back(std::move(*late));
        engine.events.send(event::ClipSaved{last.clip});
    } else {
        // Only a ring list whose newest end is -inf can get here; there is no clip to repeat.
        engine.events.send(event::Message{format_engine_error(EngineError{EngineError::NothingRecorded{}})});
    }
    for (std::string& text : told) engine.events.send(event::Message{std::move(text)});
    return Clock::now();
}

// Shared with spawn_engine only until the thread is known to run: a thread that cannot be
// started must not take the recorder down with it unstopped.
void run_engine(std::shared_ptr<EngineThread> owned) {
    EngineThread& engine = *owned;
    pthread_setname_np(pthread_self(), "engine");
    EngineLoopHooks hooks;
    hooks.save = [&](Origin origin) { return handle_save(engine, origin); };
    hooks.send_event = [&](EngineEvent e) { engine.events.send(std::move(e)); };
    hooks.recorder_pid = engine.recorder.pid;
    hooks.look = [&] { look_at_pace(engine); };
    run_command_loop(engine.commands, hooks);
    // A delayed save still waiting is dropped with the loop.
    stop_recorder(std::move(engine.recorder));
    engine.events.send(event::Stopped{});
}

}  // namespace

void Engine::close() {
    commands.send(command::Stop{});
    if (thread_.joinable()) thread_.join();
}

Result<Engine> spawn_engine(Config config, EncoderProbes& probes) {
    if (auto valid = validate_config(config); !valid) return std::unexpected(valid.error());

    auto [commands_tx, commands_rx] = make_queue<EngineCommand>();
    auto [events_tx, events_rx] = make_queue<EngineEvent>();
    const RecorderContext context{commands_tx, events_tx, std::chrono::seconds(config.autoclip.post_roll_s)};
    auto recorder = start_recorder(config, context, probes);
    if (!recorder) return std::unexpected(recorder.error());

    const Encoder encoder = recorder->encoder;
    events_tx.send(event::EncoderChosen{encoder});
    VC_INFO("engine", "replay buffer running", log::field("encoder", std::string(encoder_name(encoder))));

    SharedLevels levels = recorder->audio ? recorder->audio->levels() : nullptr;
    auto owned = std::make_shared<EngineThread>(
        EngineThread{std::move(events_tx), std::move(*recorder), std::move(commands_rx), std::move(config), RecordingPace{}});
    std::thread thread;
    try {
        thread = std::thread(run_engine, owned);
    } catch (const std::system_error& e) {
        // Released as it stands, ffmpeg would go on recording, unreaped, behind the error.
        stop_recorder(std::move(owned->recorder));
        return io_error("spawning engine thread", e.code().value());
    }
    return Engine(std::move(commands_tx), std::move(events_rx), std::move(levels), std::move(thread));
}

}  // namespace vc
