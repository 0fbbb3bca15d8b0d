#include "engine/ring_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <thread>

#include "engine/ascii_case.hpp"
#include "engine/file_descriptor.hpp"
#include "engine/ring_files.hpp"
#include "engine/utf8.hpp"
#include "engine/whole_file.hpp"

namespace vc {
namespace {

constexpr int missing_list_retries = 25;
constexpr auto missing_list_pause = std::chrono::milliseconds(20);

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A time as the list gives it: to the microsecond.
double listed_units(double seconds) {
    constexpr double kListedUnits = 1e6;
    return std::round(seconds * kListedUnits) / kListedUnits;
}

// strtod alone would take hex, leading blanks and "1e" (as 1), and from_chars refuses a
// leading '+': so the grammar is checked here and only the conversion is left to strtod,
// in the C locale whatever the process locale says.
bool is_decimal_number(std::string_view text) {
    std::size_t pos = 0;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const std::string_view body = text.substr(pos);
    if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity") ||
        equals_ignoring_ascii_case(body, "nan"))
        return true;
    std::size_t digits = 0;
    while (pos < text.size() && is_digit(text[pos])) ++pos, ++digits;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && is_digit(text[pos])) ++pos, ++digits;
    }
    if (digits == 0) return false;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
        std::size_t exponent_digits = 0;
        while (pos < text.size() && is_digit(text[pos])) ++pos, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return pos == text.size();
}

locale_t c_locale() {
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}

// The whole list as text; a missing file is reported apart so the caller can wait for the
// recorder to list its first segment.
Result<std::string> read_list_once(const std::filesystem::path& path, bool& missing) {
    auto text = read_whole_file(path);
    missing = !text && text.error().code == ENOENT;
    if (missing) return std::string();
    if (!text) return io_error("reading replay index", std::move(text.error()));
    if (!is_valid_utf8(*text))
        return io_error("reading replay index", OsError::with_message("stream did not contain valid UTF-8"));
    return std::move(*text);
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
    if (!is_decimal_number(text)) return std::nullopt;
    const std::string terminated(text);
    return ::strtod_l(terminated.c_str(), nullptr, c_locale());
}

std::optional<Segment> parse_segment_line(std::string_view line) {
    const std::size_t first = line.find(',');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = line.find(',', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::size_t third = line.find(',', second + 1);
    if (third == std::string_view::npos) third = line.size();
    const auto start = parse_decimal(line.substr(first + 1, second - first - 1));
    const auto end = parse_decimal(line.substr(second + 1, third - second - 1));
    if (!start || !end) return std::nullopt;
    const double difference = *end - *start;
    return Segment{std::string(line.substr(0, first)), difference > 0.0 ? difference : 0.0, *end};
}

std::vector<Segment> parse_ring_list(std::string_view text) {
    std::vector<Segment> segments;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (auto segment = parse_segment_line(line)) segments.push_back(std::move(*segment));
    }
    return segments;
}

std::vector<Segment> choose_segments(const std::vector<Segment>& segments, std::uint32_t replay_seconds) {
    // The list gives its times to the microsecond, and a length is the difference of two of
    // them (2.021333 - 1.021333 is a hair under 1): a sum within a microsecond a segment of
    // the list reaches the length, or a clip of a sound recording would hold a second more.
    const double wanted = static_cast<double>(replay_seconds) - 1e-6 * static_cast<double>(segments.size());
    double covered = 0.0;
    std::size_t first = segments.size();
    while (first > 0) {
        --first;
        covered += segments[first].duration;
        if (covered >= wanted) break;
    }
    return {segments.begin() + static_cast<std::ptrdiff_t>(first), segments.end()};
}

void lay_end_to_end(std::vector<Segment>& segments) {
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        Segment& segment = segments[i];
        const Segment& next = segments[i + 1];
        if (segment.duration <= 0.0 || next.duration <= 0.0) continue;
        const double start = segment.end - segment.duration;
        const double next_start = next.end - next.duration;
        if (next_start <= start || next_start >= segment.end) continue;
        segment.duration = listed_units(next_start - start);
    }
}

double clip_seconds(const std::vector<Segment>& segments, std::uint32_t fps) {
    constexpr double kWithinAFrame = 0.01;
    double seconds = 0.0;
    for (const Segment& segment : segments) seconds += segment.duration;
    const double frames = seconds * static_cast<double>(fps);
    if (fps > 0 && std::abs(frames - std::round(frames)) < kWithinAFrame)
        seconds = std::round(frames) / static_cast<double>(fps);
    return listed_units(seconds);
}

std::optional<double> read_newest_end(const std::filesystem::path& ring_dir) {
    // A line is a file name and two times: far less than this.
    constexpr std::size_t kLastLine = 512;
    const FileDescriptor fd(::open((ring_dir / kRingListName).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0) return std::nullopt;
    const auto size = static_cast<std::size_t>(std::max<off_t>(status.st_size, 0));
    const std::size_t from = size > kLastLine ? size - kLastLine : 0;
    std::string tail(size - from, '\0');
    const ssize_t got = ::pread(fd.get(), tail.data(), tail.size(), static_cast<off_t>(from));
    if (got < 0) return std::nullopt;
    tail.resize(static_cast<std::size_t>(got));
    std::string_view text = tail;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const std::size_t newline = text.rfind('\n');
    if (newline != std::string_view::npos) text.remove_prefix(newline + 1);
    else if (from > 0) return std::nullopt;  // a line longer than any the recorder writes
    const auto segment = parse_segment_line(text);
    if (!segment) return std::nullopt;
    return segment->end;
}

Result<std::string> read_ring_list(const std::filesystem::path& ring_dir) {
    const auto path = ring_dir / kRingListName;
    for (int attempt = 0;; ++attempt) {
        bool missing = false;
        auto text = read_list_once(path, missing);
        if (!text) return text;
        if (!missing) return text;
        if (attempt == missing_list_retries) return nothing_recorded();
        std::this_thread::sleep_for(missing_list_pause);
    }
}

}  // namespace vc
