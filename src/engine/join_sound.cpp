#include "engine/join_sound.hpp"

#include <algorithm>

#include "engine/format.hpp"
#include "engine/replay.hpp"
#include "engine/segment_sound.hpp"

namespace vc {

JoinSound JoinSound::as_recorded(std::size_t streams) {
    JoinSound sound{std::nullopt, {}, streams};
    for (std::size_t stream = 0; stream < streams; ++stream) sound.kept.push_back(stream);
    return sound;
}

JoinSound plan_join_sound(const std::vector<std::optional<std::size_t>>& first_sound) {
    JoinSound plan;
    plan.streams = first_sound.size();
    std::size_t latest = 0;
    for (std::size_t stream = 0; stream < first_sound.size(); ++stream) {
        if (!first_sound[stream]) continue;
        plan.kept.push_back(stream);
        latest = std::max(latest, *first_sound[stream]);
    }
    if (latest > 0) plan.primer = latest;
    return plan;
}

JoinSound look_for_sound(const std::filesystem::path& ring_dir, const std::vector<Segment>& chosen,
                         std::size_t streams) {
    const JoinSound as_recorded = JoinSound::as_recorded(streams);
    if (streams == 0) return as_recorded;

    std::vector<std::optional<std::size_t>> first_sound(streams);
    std::size_t found = 0;
    for (std::size_t i = 0; i < chosen.size() && found < streams; ++i) {
        const auto sound = read_segment_sound(ring_dir / chosen[i].name);
        if (!sound || sound->size() != streams) return as_recorded;
        for (std::size_t stream = 0; stream < streams; ++stream) {
            if (!(*sound)[stream] || first_sound[stream]) continue;
            first_sound[stream] = i;
            ++found;
        }
    }
    return plan_join_sound(first_sound);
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
