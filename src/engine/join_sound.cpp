/*
 * Decides which audio streams of the chosen segments a joined clip keeps, and which segment, if
 * any, to lay first as a primer. look_for_sound reads each segment's per-stream sound flags and
 * plan_join_sound turns them into a JoinSound. primer_list_entry and join_map_args then turn that
 * plan into a concat-list line and ffmpeg's -map arguments.
 */
#include "engine/join_sound.hpp"

#include <algorithm>

#include "engine/format.hpp"
#include "engine/replay.hpp"
#include "engine/segment_sound.hpp"

namespace vc {

// The fallback plan: every stream kept, no primer.
JoinSound JoinSound::as_recorded(std::size_t streams) {
    JoinSound sound{std::nullopt, {}, streams};
    for (std::size_t stream = 0; stream < streams; ++stream) sound.kept.push_back(stream);
    return sound;
}

JoinSound plan_join_sound(const std::vector<std::vector<bool>>& heard) {
    JoinSound plan;
    plan.streams = heard.empty() ? 0 : heard.front().size();
    std::size_t latest = 0;  // where the last stream that has sound begins
    for (std::size_t stream = 0; stream < plan.streams; ++stream) {
        for (std::size_t segment = 0; segment < heard.size(); ++segment) {
            if (!heard[segment][stream]) continue;
            plan.kept.push_back(stream);
            latest = std::max(latest, segment);
            break;
        }
    }
    const auto holds_kept = [&](const std::vector<bool>& segment) {
        return std::ranges::all_of(plan.kept, [&](std::size_t stream) { return segment[stream]; });
    };
    // A primer is needed only when the first segment lacks a kept stream. For example, heard
    // [[1,0],[0,1],[1,1]] keeps both streams and picks segment 2; without the third segment it
    // falls back to segment 1, where stream 1 first sounds.
    if (plan.kept.empty() || holds_kept(heard.front())) return plan;
    const auto whole = std::ranges::find_if(heard, holds_kept);
    plan.primer = whole != heard.end() ? static_cast<std::size_t>(whole - heard.begin()) : latest;
    return plan;
}

JoinSound look_for_sound(const std::filesystem::path& ring_dir, const std::vector<Segment>& chosen,
                         std::size_t streams) {
    const JoinSound as_recorded = JoinSound::as_recorded(streams);
    if (streams == 0) return as_recorded;

    std::vector<std::vector<bool>> heard;
    for (const Segment& segment : chosen) {
        auto sound = read_segment_sound(ring_dir / segment.name);
        // An unreadable segment or a differing stream count keeps the recording as it stands.
        if (!sound || sound->size() != streams) return as_recorded;
        heard.push_back(std::move(*sound));
        // Once one segment holds every stream, later segments cannot change the plan.
        if (std::ranges::all_of(heard.back(), [](bool held) { return held; })) break;
    }
    return plan_join_sound(heard);
}

std::string primer_list_entry(const std::filesystem::path& primer) {
    // Its packets all lie past its out point, so the demuxer goes straight on to the next
    // file, having learnt the streams from it; its length of 0 lays the next at the start.
    return concat_list_line(primer.parent_path(), primer.filename().string()) + "outpoint 0\nduration 0\n";
}

std::vector<std::string> join_map_args(const JoinSound& sound) {
    if (sound.keeps_all()) return {"-map", "0"};
    std::vector<std::string> args{"-map", "0:v"};
    for (const std::size_t stream : sound.kept) args.insert(args.end(), {"-map", format("0:a:{}", stream)});
    return args;
}

}  // namespace vc
