#include "engine/replay.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "engine/directories.hpp"
#include "engine/ffmpeg.hpp"
#include "engine/format.hpp"
#include "engine/log.hpp"
#include "engine/mp4_timeline.hpp"
#include "engine/ring_files.hpp"
#include "engine/ring_list.hpp"
#include "engine/ring_lock.hpp"
#include "engine/segment_watch.hpp"
#include "engine/utf8.hpp"
#include "engine/whole_file.hpp"

namespace vc {

namespace {

constexpr int max_name_suffix = 999;

bool exists_following_links(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

bool exists_itself(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

std::string concat_list_line(const std::filesystem::path& ring_dir, std::string_view name) {
    // A backslash is an ordinary file-name character here, so only the quote is escaped.
    const std::string path = path_text(ring_dir / std::filesystem::path(std::string(name)));
    std::string line = "file '";
    for (const char c : path) {
        if (c == '\'')
            line += "'\\''";
        else
            line += c;
    }
    line += "'\n";
    return line;
}

std::string concat_list_entry(const std::filesystem::path& ring_dir, const Segment& segment) {
    // A length no segment has (a list gone wrong) is left to the segment itself.
    constexpr double kLongestLength = 1e6;
    std::string entry = concat_list_line(ring_dir, segment.name);
    if (segment.duration > 0.0 && segment.duration < kLongestLength) {
        // Whatever the locale's decimal separator: the demuxer reads a point, as the ring's
        // list is read.
        char seconds[32];
        const auto written = std::to_chars(seconds, seconds + sizeof seconds, segment.duration,
                                           std::chars_format::fixed, 6);
        entry += "duration ";
        entry.append(seconds, written.ptr);
        entry += '\n';
    }
    return entry;
}

std::vector<std::string> track_metadata_args(const std::vector<std::string>& track_names) {
    std::vector<std::string> args;
    args.reserve(track_names.size() * 4);
    for (std::size_t i = 0; i < track_names.size(); ++i) {
        const std::string stream = format("-metadata:s:a:{}", i);
        args.push_back(stream);
        args.push_back("title=" + track_names[i]);
        args.push_back(stream);
        args.push_back("handler_name=" + track_names[i]);
    }
    return args;
}

std::string clip_time_text(std::time_t when) {
    // localtime_r need not look at TZ again; tzset makes a changed TZ count.
    ::tzset();
    std::tm local{};
    ::localtime_r(&when, &local);
    char buffer[64];
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H-%M-%S", &local);
    return std::string(buffer, length);
}

Result<std::filesystem::path> free_clip_path(const std::filesystem::path& clips_dir, Origin origin,
                                             std::string_view time_text) {
    const std::string_view prefix = origin_prefix(origin);
    auto candidate = clips_dir / format("{} {}.mp4", prefix, time_text);
    if (!exists_following_links(candidate)) return candidate;
    for (int n = 1; n <= max_name_suffix; ++n) {
        candidate = clips_dir / format("{} {} ({}).mp4", prefix, time_text, n);
        if (!exists_following_links(candidate)) return candidate;
    }
    return config_error("could not find a free clip filename");
}

std::vector<std::string> join_args(const std::filesystem::path& concat_list, const JoinSound& sound,
                                   const std::vector<std::string>& track_names,
                                   const std::filesystem::path& clip) {
    std::vector<std::string> args{"-f", "concat", "-safe", "0", "-i", ffmpeg_file_arg(concat_list.native())};
    const auto maps = join_map_args(sound);
    args.insert(args.end(), maps.begin(), maps.end());
    args.insert(args.end(), {"-c", "copy", "-movflags", "+faststart"});
    std::vector<std::string> kept_names;
    for (const std::size_t stream : sound.kept)
        if (stream < track_names.size()) kept_names.push_back(track_names[stream]);
    const auto metadata = track_metadata_args(kept_names);
    args.insert(args.end(), metadata.begin(), metadata.end());
    args.push_back(ffmpeg_file_arg(clip.native()));
    return args;
}

namespace {

// A save whose join falls that far behind the recorder is given up rather than retried
// without end; each attempt reads the list afresh, so it joins the newest segments.
constexpr int kJoinAttempts = 3;

// Whether the segments begin with the recording's first, which alone is listed from time 0.
bool holds_recording_start(const std::vector<Segment>& chosen) {
    constexpr double kListedFromZero = 1e-3;
    const Segment& first = chosen.front();
    return first.end - first.duration < kListedFromZero;
}

// A clip a join wrote, before its metadata and thumbnail.
struct JoinedClip {
    std::filesystem::path path;
    bool made_here = true;  // the file is this save's own to remove or replace
    double duration_s = 0.0;
    double newest_end = 0.0;
    // What the frame count found missing: a gap where the recorder cut a segment short
    // under the join. The file stays until a later join replaces it.
    std::optional<MissingFrames> missing;
    // The sound streams it holds.
    JoinSound sound;
};

// The recorder came round to a chosen segment before the join had read it: that clip held
// another second than the one chosen, and is gone.
struct Overtaken {};

using JoinOutcome = std::variant<JoinedClip, NothingNew, Overtaken>;

constexpr std::string_view kOvertaken = "the recording overwrote the segments before they were joined";

// The concat list's first entry when the first chosen segment lacks a stream's sound: a copy
// of the segment the plan names (the recorder may rewrite the segment itself while the join
// runs, and the join's reads of it would be taken for its reads of the segment in its
// place). Empty when there is none, or when the copy cannot be made: the join then goes
// without it.
std::string sound_primer_entry(const std::filesystem::path& ring_dir, const std::filesystem::path& list_dir,
                               const std::vector<Segment>& chosen, const JoinSound& sound) {
    if (!sound.primer) return {};
    auto bytes = read_whole_file(ring_dir / chosen[*sound.primer].name);
    if (bytes && write_whole_file(ring_dir / kSoundPrimerName, *bytes, PartialFile::remove))
        return primer_list_entry(list_dir / kSoundPrimerName);
    VC_WARN("engine::clips", "could not copy the segment with every stream's sound",
            log::field("segment", chosen[*sound.primer].name));
    return {};
}

// One read of the list and one join; `sound_kept` false joins the picture alone.
Result<JoinOutcome> join_newest(const std::filesystem::path& ring_dir, const std::filesystem::path& clips_dir,
                                std::uint32_t replay_seconds, std::uint32_t fps, double newer_than, Origin origin,
                                const std::vector<std::string>& track_names, bool sound_kept) {
    auto text = read_ring_list(ring_dir);
    if (!text) return std::unexpected(std::move(text.error()));
    std::vector<Segment> segments = parse_ring_list(*text);
    if (segments.empty()) return nothing_recorded();
    lay_end_to_end(segments);

    const std::vector<Segment> chosen = choose_segments(segments, replay_seconds);
    const double newest_end = segments.back().end;
    if (newer_than >= newest_end) return NothingNew{};

    // The concat demuxer resolves relative entries against the list's own directory, which
    // would double a relative ring directory: every entry is written absolute.
    std::error_code ignored;
    std::filesystem::path list_dir = std::filesystem::absolute(ring_dir, ignored);
    if (list_dir.empty()) list_dir = ring_dir;

    // Before the watch: these reads are the save's own, not the join's.
    JoinSound sound = sound_kept ? look_for_sound(ring_dir, chosen, track_names.size())
                                 : JoinSound::picture_only(track_names.size());
    std::string list = sound_primer_entry(ring_dir, list_dir, chosen, sound);
    if (list.empty()) sound.primer.reset();

    // The list is rewritten with each new segment, and the recorder comes round to a listed
    // name only some ten segments later: a join that starts now has that long to read them.
    SegmentWatch watch(ring_dir, chosen);

    for (const auto& segment : chosen) list += concat_list_entry(list_dir, segment);
    const auto list_path = ring_dir / kSaveListName;
    if (auto written = write_whole_file(list_path, list); !written)
        return io_error("writing concat list", std::move(written.error()));

    if (auto made = make_directories(clips_dir); !made)
        return io_error(format("creating {}", clips_dir), std::move(made.error()));

    auto clip = free_clip_path(clips_dir, origin, clip_time_text(std::time(nullptr)));
    if (!clip) return std::unexpected(std::move(clip.error()));

    // Whatever a failed join wrote (an empty or cut-short file on a full disk) is no clip.
    // Only a file this save made is removed: the name was free, but a dangling link there
    // counts as free too, and the link is not ours to remove.
    const bool clip_was_absent = !exists_itself(*clip);
    Command command = ffmpeg_command();
    command.append(join_args(list_path, sound, track_names, *clip));
    leave_to_finish(command);
    // The join keeps its share of the ring's lock for as long as it runs: a start of the
    // program in the meantime waits for it before it empties the ring.
    const FileDescriptor lock = lock_ring_for_join(ring_dir);
    command.kept_descriptor = lock.get();
    watch.join_starts();
    auto joined = run_ffmpeg(std::move(command), "saving replay", Meanwhile{[&watch] { watch.catch_up(); }});
    if (sound.primer) ::unlink((ring_dir / kSoundPrimerName).c_str());
    if (const auto tally = watch.tally(); tally.lost)
        VC_DEBUG("engine::clips", "the kernel's queue of the join's segment events overflowed: the file status judges",
                 log::field("events", tally.events), log::field("most_queued", tally.most_queued));
    // A join that read a segment the recorder was writing again holds another second than
    // the one chosen, or fails on a file cut short: either way it is done again. One that
    // had read every segment before the recorder came round keeps its clip, however long
    // it went on writing it.
    if (watch.overtaken() || !joined) {
        if (clip_was_absent) ::unlink(clip->c_str());
        if (watch.overtaken()) return Overtaken{};
        return std::unexpected(std::move(joined.error()));
    }
    // A segment cut short under the join (the recorder came round while the join was in the
    // middle of it, and its next read found the end) leaves the rest of that second out: the
    // clip's own index shows it.
    JoinedClip result{*clip, clip_was_absent, clip_seconds(chosen, fps), newest_end, std::nullopt, std::move(sound)};
    if (const auto timeline = read_mp4_timeline(*clip))
        result.missing = find_missing_frames(*timeline, result.duration_s, fps, holds_recording_start(chosen));
    return result;
}

// `kept` replaces the clip the save keeps so far, `previous`, under its name: the name is
// the moment the user asked for the clip, not the moment of a later join. Only files this
// save made are moved or removed: a clip written through a link that stood at a free name
// is left where it is (the link is not ours).
void replace_clip(const JoinedClip& previous, JoinedClip& kept) {
    if (!previous.made_here) return;
    if (kept.made_here && ::rename(kept.path.c_str(), previous.path.c_str()) == 0) {
        kept.path = previous.path;
        return;
    }
    ::unlink(previous.path.c_str());
}

// The tracks whose sound the clip lacks, and why: the join with the sound failed (`failed`),
// or their sound is nowhere in the clip's seconds.
std::optional<SavedClip::SoundLeftOut> sound_left_out(const JoinSound& sound,
                                                      const std::vector<std::string>& track_names,
                                                      const std::optional<EngineError>& failed) {
    if (sound.keeps_all()) return std::nullopt;
    SavedClip::SoundLeftOut left_out;
    for (std::size_t stream = 0; stream < track_names.size(); ++stream)
        if (std::ranges::find(sound.kept, stream) == sound.kept.end()) left_out.tracks.push_back(track_names[stream]);
    left_out.reason = failed ? format_engine_error(*failed) : "the recording holds none of it for the clip's seconds";
    return left_out;
}

Result<SaveOutcome> finish_joined(JoinedClip joined, Origin origin, const std::vector<std::string>& track_names,
                                  const std::optional<EngineError>& sound_failed) {
    auto left_out = sound_left_out(joined.sound, track_names, sound_failed);
    auto info = finish_clip(std::move(joined.path), ClipMeta{joined.duration_s, origin, std::nullopt});
    if (!info) return std::unexpected(std::move(info.error()));
    return SavedClip{std::move(*info), joined.newest_end, joined.missing, std::move(left_out)};
}

}  // namespace

Result<SaveOutcome> save_replay(const std::filesystem::path& ring_dir,
                                const std::filesystem::path& clips_dir, std::uint32_t replay_seconds,
                                std::uint32_t fps, double newer_than, Origin origin,
                                const std::vector<std::string>& track_names) {
    // The newest clip that lacks frames, kept while the save joins again: if no later join
    // does better, it is the user's clip. A clip with a gap is worth more than none.
    std::optional<JoinedClip> gapped;
    // Why ffmpeg refused a join with the sound: the joins after it keep the picture alone,
    // and the first of them is one more than the attempts.
    std::optional<EngineError> sound_failed;
    for (int attempt = 1; attempt <= kJoinAttempts + (sound_failed ? 1 : 0); ++attempt) {
        auto outcome = join_newest(ring_dir, clips_dir, replay_seconds, fps, newer_than, origin, track_names,
                                   !sound_failed);
        if (!outcome) {
            if (gapped) {
                VC_WARN("engine::clips", "the join failed again: the clip with a gap is kept",
                        log::field("error", format_engine_error(outcome.error())));
                break;
            }
            if (sound_failed || track_names.empty() || !outcome.error().is<EngineError::Ffmpeg>())
                return std::unexpected(sound_failed ? std::move(*sound_failed) : std::move(outcome.error()));
            // Whatever refused it (the sound is only the likeliest cause), a clip of the
            // picture is worth more than none; a join that fails for another reason (a full
            // disk) fails again, and the first error is the one reported.
            VC_WARN("engine::clips", "the join with the sound failed: the picture is joined alone",
                    log::field("error", format_engine_error(outcome.error())));
            sound_failed = std::move(outcome.error());
            continue;
        }
        if (std::holds_alternative<NothingNew>(*outcome)) {
            if (!gapped) return NothingNew{};
            break;
        }
        if (std::holds_alternative<Overtaken>(*outcome)) {
            VC_DEBUG("engine::clips", "the join is done again", log::field("reason", kOvertaken));
            continue;
        }
        JoinedClip& clip = std::get<JoinedClip>(*outcome);
        if (gapped) replace_clip(*gapped, clip);
        if (!clip.missing) return finish_joined(std::move(clip), origin, track_names, sound_failed);
        VC_DEBUG("engine::clips", "the joined clip lacks frames of its segments", log::field("attempt", attempt),
                 log::field("frames", clip.missing->held), log::field("listed", clip.missing->listed));
        gapped = std::move(clip);
    }
    if (!gapped) return io_error("saving replay", OsError::with_message(std::string(kOvertaken)));
    return finish_joined(std::move(*gapped), origin, track_names, sound_failed);
}

}  // namespace vc
