// Encoder names and options, the base command, file arguments and finding the executable.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engine/ffmpeg.hpp"
#include "support/environment.hpp"

namespace vc {
namespace {

using Args = std::vector<std::string>;

// The loop casts indexes 0 to 6 to Encoder, so it holds only while the enumerators follow the
// order of the names; each must print as its name and parse back to the same value.
TEST(Encoder, NamesRoundTripAndParsingIsExact) {
    const char* names[] = {"h264_nvenc", "h264_amf",   "h264_qsv",   "h264_videotoolbox",
                           "h264_vaapi", "libx264",    "libopenh264"};
    for (int i = 0; i < 7; ++i) {
        const auto encoder = static_cast<Encoder>(i);
        EXPECT_EQ(encoder_name(encoder), names[i]);
        EXPECT_EQ(parse_encoder(names[i]), encoder);
    }
    // parse_encoder takes only an exact name: "auto", upper case, a space on either side, a
    // shortened name, an empty string and a trailing newline each give nullopt.
    for (const char* text : {"auto", "LIBX264", " libx264", "libx264 ", "x264", "", "libx264\n"})
        EXPECT_EQ(parse_encoder(text), std::nullopt) << text;
}

// Each case pins the whole list in order: quality goes through unchanged for every encoder but
// h264_videotoolbox, where 23 becomes -q:v 54. The last case uses the largest uint32 GOP to show
// it is written in full, without wrapping.
TEST(Encoder, ArgumentLists) {
    struct Case {
        Encoder encoder;
        std::uint8_t quality;
        std::uint32_t gop;
        Args expected;
    } cases[] = {
        {Encoder::h264_nvenc, 23, 30,
         {"-c:v", "h264_nvenc", "-preset", "p4", "-tune", "ll", "-rc", "vbr", "-cq", "23", "-b:v", "0", "-bf", "0",
          "-g", "30"}},
        {Encoder::h264_amf, 23, 60,
         {"-c:v", "h264_amf", "-usage", "lowlatency", "-rc", "cqp", "-qp_i", "23", "-qp_p", "23", "-g", "60"}},
        {Encoder::h264_qsv, 20, 60, {"-c:v", "h264_qsv", "-preset", "faster", "-global_quality", "20", "-bf", "0",
                                      "-g", "60"}},
        {Encoder::h264_videotoolbox, 23, 60, {"-c:v", "h264_videotoolbox", "-realtime", "1", "-q:v", "54", "-g", "60"}},
        {Encoder::h264_vaapi, 1, 1, {"-c:v", "h264_vaapi", "-qp", "1", "-bf", "0", "-g", "1"}},
        {Encoder::libx264, 23, 60,
         {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-crf", "23", "-pix_fmt", "yuv420p",
          "-g", "60"}},
        {Encoder::libopenh264, 23, 30,
         {"-c:v", "libopenh264", "-rc_mode", "quality", "-qmin", "18", "-qmax", "28", "-pix_fmt", "yuv420p", "-g",
          "30"}},
        {Encoder::libx264, 51, 4294967295u,
         {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-crf", "51", "-pix_fmt", "yuv420p",
          "-g", "4294967295"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(encoder_name(c.encoder));
        EXPECT_EQ(encoder_args(c.encoder, c.quality, c.gop), c.expected);
    }
}

// The derived numbers clamp at their ends instead of wrapping around.
TEST(Encoder, DerivedNumbersSaturate) {
    // The expected values fit libopenh264's qmin = quality − 5 floored at 0 and qmax = quality + 5
    // capped at 51, so 3 gives 0 and 8, and 255 gives 250 and 51; h264_videotoolbox's -q:v fits
    // 100 − 2 × quality floored at 0, so 50 and 255 both give 0.
    struct Case {
        Encoder encoder;
        std::uint8_t quality;
        std::size_t at;  // index of the first derived number
        Args expected;   // the derived numbers
    } cases[] = {
        {Encoder::h264_videotoolbox, 0, 5, {"100"}},
        {Encoder::h264_videotoolbox, 50, 5, {"0"}},
        {Encoder::h264_videotoolbox, 51, 5, {"0"}},
        {Encoder::h264_videotoolbox, 255, 5, {"0"}},
        {Encoder::libopenh264, 0, 5, {"0", "-qmax", "5"}},
        {Encoder::libopenh264, 3, 5, {"0", "-qmax", "8"}},
        {Encoder::libopenh264, 5, 5, {"0", "-qmax", "10"}},
        {Encoder::libopenh264, 46, 5, {"41", "-qmax", "51"}},
        {Encoder::libopenh264, 48, 5, {"43", "-qmax", "51"}},
        {Encoder::libopenh264, 255, 5, {"250", "-qmax", "51"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.quality));
        const Args args = encoder_args(c.encoder, c.quality, 30);
        // Checked first so the slice below never runs past the end of a shorter list.
        ASSERT_GE(args.size(), c.at + c.expected.size());
        EXPECT_EQ(Args(args.begin() + static_cast<long>(c.at), args.begin() + static_cast<long>(c.at + c.expected.size())),
                  c.expected);
    }
    // Argument counts for quality 23 and GOP 30, so a list that has the right numbers above cannot
    // hide an extra or missing flag; each count is even because every flag takes one value.
    const std::pair<Encoder, std::size_t> sizes[] = {
        {Encoder::h264_nvenc, 16},       {Encoder::h264_amf, 12},   {Encoder::h264_qsv, 10},
        {Encoder::h264_videotoolbox, 8}, {Encoder::h264_vaapi, 8},  {Encoder::libx264, 12},
        {Encoder::libopenh264, 12},
    };
    for (const auto& [encoder, size] : sizes) EXPECT_EQ(encoder_args(encoder, 23, 30).size(), size);
}

TEST(FfmpegCommand, BaseOptionsAndNoStreamSettings) {
    // ffmpeg_command gets its program from ffmpeg_path, which joins "ffmpeg" to the directory in
    // VANTREL_FFMPEG.
    test::ScopedEnv env{{"VANTREL_FFMPEG", "/opt/ff"}};
    const Command command = ffmpeg_command();
    EXPECT_EQ(command.program, "/opt/ff/ffmpeg");
    // Only global flags: no banner, errors only in the log, and -y to overwrite the output; stream
    // settings are left to the callers.
    EXPECT_EQ(command.args, (Args{"-hide_banner", "-loglevel", "error", "-y"}));
    EXPECT_EQ(command.stdin_mode, Stdio::inherit);
    EXPECT_EQ(command.stdout_mode, Stdio::inherit);
    EXPECT_EQ(command.stderr_mode, Stdio::inherit);
    EXPECT_FALSE(command.new_process_group);
    EXPECT_EQ(command.pre_exec, nullptr);
}

// Absolute paths and relative paths whose first segment neither starts with '-' nor holds ':' pass
// unchanged. Any other relative path gets "./", so ffmpeg cannot read it as an option or a
// protocol: "dir/a:b.mp4" stays, while "Clip 12:30:00.mp4" changes.
TEST(FfmpegFileArg, OptionAndProtocolLookalikesGetADotSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"/home/u/Videos/Clip 1.mp4", "/home/u/Videos/Clip 1.mp4"},
        {"/tmp/-x:y.mp4", "/tmp/-x:y.mp4"},
        {"clips/a.mp4", "clips/a.mp4"},
        {"-rf.mp4", "./-rf.mp4"},
        {"-dir/a.mp4", "./-dir/a.mp4"},
        {"pipe:1", "./pipe:1"},
        {"Clip 12:30:00.mp4", "./Clip 12:30:00.mp4"},
        {"concat:a|b", "./concat:a|b"},
        {"dir/a:b.mp4", "dir/a:b.mp4"},
        {"./-x.mp4", "./-x.mp4"},
        {"a.mp4", "a.mp4"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(ffmpeg_file_arg(path), expected) << path;
    // A clip path is bytes, and stays the same bytes.
    EXPECT_EQ(ffmpeg_file_arg("bad\xff:x"), "./bad\xff:x");
    EXPECT_EQ(ffmpeg_file_arg("-\xff/a"), "./-\xff/a");
}

// The value is taken as a directory even when it does not exist: a trailing slash is not doubled,
// and an empty value gives the bare name, which leaves the lookup to PATH.
TEST(FfmpegPath, EnvironmentVariableIsUsedWithoutAnyCheck) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/ff", "/opt/ff/ffmpeg"},
        {"/opt/ff/", "/opt/ff/ffmpeg"},
        {"", "ffmpeg"},
        {"relative/dir", "relative/dir/ffmpeg"},
        {"/nonexistent", "/nonexistent/ffmpeg"},
        {"/opt/\xff", "/opt/\xff/ffmpeg"},
    };
    for (const auto& [value, expected] : cases) {
        test::ScopedEnv env{{"VANTREL_FFMPEG", value}};
        EXPECT_EQ(ffmpeg_path().native(), expected);
    }
    test::ScopedEnv env{{"VANTREL_FFMPEG", std::nullopt}};
    // With the variable unset the lookup falls back to a file beside the running program, and then
    // to the bare name.
    EXPECT_EQ(ffmpeg_path(), "ffmpeg");  // nothing called ffmpeg beside the test program
}

// A copy of a helper program placed next to various things called "ffmpeg".
TEST(FfmpegPath, BesideTheRunningProgram) {
    // Unset, so the lookup beside the program is reached.
    test::ScopedEnv unset{{"VANTREL_FFMPEG", std::nullopt}};
    const std::filesystem::path helper = VANTREL_TEST_BIN_DIR "/print_ffmpeg_path";
    enum Kind { regular_file, directory, link_to_file, dangling_link, nothing };
    for (const Kind kind : {regular_file, directory, link_to_file, dangling_link, nothing}) {
        SCOPED_TRACE(int(kind));
        test::TempDir dir;
        const auto bin = dir / "bin";
        std::filesystem::create_directory(bin);
        // The helper is copied into bin so that its own directory is where the candidate ffmpeg is
        // placed.
        std::filesystem::copy_file(helper, bin / "print_ffmpeg_path");
        const auto beside = bin / "ffmpeg";
        const auto target = dir.write("real-ffmpeg", "");
        switch (kind) {
        case regular_file: dir.write("bin/ffmpeg", ""); break;
        case directory: std::filesystem::create_directory(beside); break;
        case link_to_file: std::filesystem::create_symlink(target, beside); break;
        case dangling_link: std::filesystem::create_symlink(dir / "gone", beside); break;
        case nothing: break;
        }
        // Only a regular file, or a link that resolves to one, is taken; a directory, a dangling
        // link or nothing falls back to "ffmpeg".
        const bool taken = kind == regular_file || kind == link_to_file;

        // Run as a separate process because the result depends on where the running program lies.
        const auto output = Process::output(Command(bin / "print_ffmpeg_path"));
        ASSERT_TRUE(output);
        EXPECT_EQ(output->stdout_bytes, taken ? beside.string() : "ffmpeg");

        // An empty VANTREL_FFMPEG wins even over a file beside the program.
        test::ScopedEnv empty{{"VANTREL_FFMPEG", ""}};
        const auto forced = Process::output(Command(bin / "print_ffmpeg_path"));
        ASSERT_TRUE(forced);
        EXPECT_EQ(forced->stdout_bytes, "ffmpeg");
    }
}

}  // namespace
}  // namespace vc
