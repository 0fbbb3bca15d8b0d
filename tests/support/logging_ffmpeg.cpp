/*
 * Builds a shell script named ffmpeg that logs its arguments and then execs the real ffmpeg, and
 * reads that log back. real_ffmpeg walks PATH once, when the wrapper is built, so the script
 * carries a fixed absolute path. quoted makes that path and the log's path safe to embed in the
 * script. calls parses calls.log, which holds one line per run, with each argument ended by the
 * unit separator.
 */
#include "support/logging_ffmpeg.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace vc::test {
namespace {

std::filesystem::path real_ffmpeg() {
    const char* path = std::getenv("PATH");
    // Without PATH set, /usr/bin:/bin is searched.
    std::string rest = path ? path : "/usr/bin:/bin";
    while (true) {
        const auto colon = rest.find(':');
        const std::string dir = rest.substr(0, colon);
        // An empty PATH entry means the current directory, as the shell treats it. The result is
        // made absolute so that the script finds it from any working directory.
        const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / "ffmpeg";
        if (::access(candidate.c_str(), X_OK) == 0) return std::filesystem::absolute(candidate);
        if (colon == std::string::npos) break;
        rest.erase(0, colon + 1);
    }
    throw std::runtime_error("no ffmpeg on PATH");
}

// Shell-quotes a path for the script text.
std::string quoted(const std::string& text) {
    std::string out = "'";
    // Each single quote becomes '\'' (close the quote, add an escaped quote, reopen), so it's
    // becomes 'it'\''s'.
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

LoggingFfmpeg::LoggingFfmpeg(bool ring_b_frames) {
    // The arguments are rebuilt in place: each is taken off the front and put back at the end.
    const std::string b_frames = !ring_b_frames ? ""
                                                : "case \" $* \" in *\" segment \"*)\n"
                                                  "  for arg do shift; set -- \"$@\" \"$arg\"\n"
                                                  "    [ \"$arg\" = zerolatency ] && set -- \"$@\" -bf 2\n"
                                                  "  done;;\n"
                                                  "esac\n";
    // Arguments are separated by the unit separator, which no argument of ours contains,
    // so blanks and empty arguments survive.
    const std::string script = "#!/bin/sh\n" + b_frames +
                               "{ for arg in \"$@\"; do printf '%s\\037' \"$arg\"; done; printf '\\n'; } >> " +
                               quoted((dir_ / "calls.log").string()) + "\nexec " + quoted(real_ffmpeg().string()) +
                               " \"$@\"\n";
    // The script must be executable, or running it as ffmpeg fails.
    const auto path = dir_.write("ffmpeg", script);
    ::chmod(path.c_str(), 0755);
}

std::vector<std::vector<std::string>> LoggingFfmpeg::calls() const {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(dir_ / "calls.log");
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> args;
        std::string::size_type start = 0;
        // Every argument ends with the separator, so nothing follows the last one. An empty
        // argument still comes back as an empty string.
        for (auto end = line.find('\037'); end != std::string::npos; end = line.find('\037', start)) {
            args.push_back(line.substr(start, end - start));
            start = end + 1;
        }
        calls.push_back(std::move(args));
    }
    return calls;
}

}  // namespace vc::test
