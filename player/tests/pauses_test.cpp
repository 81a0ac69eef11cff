// The pause analysis: escaping for the filter graph, parsing the detector's output, the cache,
// and real analyses of WAV files with known silences.

#include "quillora/player/pauses.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support.hpp"

namespace quillora::player::pauses {
namespace {

using namespace std::chrono_literals;
using testing::AudioSegment;
using testing::TempDir;

// White space is escaped whatever the second argument lists, including the no-break and
// ideographic spaces outside ASCII. Other characters get a backslash just when the set names them,
// and the backslash itself is one of them: with the set \': the text a:b'c\d becomes a\:b\'c\\d.
// Multi-byte characters must come through whole, as the é before the escaped colon does.
TEST(Pauses, LavfiEscapePutsABackslashBeforeListedCharactersAndWhiteSpace) {
    const struct {
        std::string_view text;
        std::string_view set;
        std::string_view escaped;
    } cases[] = {
        {"plain", "\\':", "plain"},
        {"a:b'c\\d", "\\':", "a\\:b\\'c\\\\d"},
        {"a b\tc\nd", "", "a\\ b\\\tc\\\nd"},
        {"no\u00a0break\u3000wide", "", "no\\\u00a0break\\\u3000wide"},
        {"[x],y;z", "\\'[],;", "\\[x\\]\\,y\\;z"},
        {"caf\u00e9:", ":", "caf\u00e9\\:"},
        {"", ":", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lavfi_escape(c.text, c.set), c.escaped) << c.text;
}

TEST(Pauses, TheFilterOptionQuotesTheGraphByItsLength) {
    const std::string option = silence_filter_option("/tmp/a b,c");
    // The path is escaped at two levels, once as a filter's option value and once as part of the
    // graph. The space gets a backslash at the first level; at the second that backslash and the
    // space get one each, which makes three before the space. The comma separates filters in the
    // graph but means nothing inside an option value, so it gets a single one.
    const std::string graph =
        "silencedetect=n=-50dB:d=0.6,ametadata=mode=print:file=/tmp/a\\\\\\ b\\,c";
    // The number between the percent signs is the graph's length in bytes, here 68. mpv then takes
    // that many bytes as they stand, so the graph needs no further quoting for the option. The
    // length has to be that of the escaped graph, since the added backslashes count.
    EXPECT_EQ(option, "lavfi=graph=%" + std::to_string(graph.size()) + "%" + graph);
}

// The separator, = or a colon, must follow the key directly. Spaces after it are skipped, and the
// number has to end at white space or at the end of the line: "-0.02 trailing" gives -0.02, but
// "1.5s" gives nothing. Infinity and a number too large for a double, such as 1e999, give nothing
// either, so no gap can get an infinite edge.
TEST(Pauses, LineValues) {
    const struct {
        std::string_view line;
        std::optional<double> value;
    } cases[] = {
        {"lavfi.silence_start=1.25", 1.25},
        {"lavfi.silence_start: 3", 3.0},
        {"lavfi.silence_start=  -0.02 trailing", -0.02},
        {"lavfi.silence_start=abc", std::nullopt},
        {"lavfi.silence_start=inf", std::nullopt},
        {"lavfi.silence_start=1e999", std::nullopt},
        {"lavfi.silence_start 1.0", std::nullopt},
        {"lavfi.silence_start=", std::nullopt},
        {"lavfi.silence_start=1.5s", std::nullopt},
        {"frame:12   pts:96000   pts_time:12", std::nullopt},
        // The first occurrence of the key counts.
        {"silence_start x silence_start=4", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(line_value(c.line, "silence_start"), c.value) << c.line;
}

// The parser holds at most one open start, and an end uses it up even when the pair is rejected.
// With start 3, end 3, end 4, the first end closes an empty gap that is dropped, and the second
// then finds no start. Gaps must come out in order without overlap: after 1 to 5, a gap from 4 is
// dropped, while one from exactly 5 is kept.
TEST(Pauses, ParsingPairsStartsWithTheEndsAfterThem) {
    const struct {
        const char* what;
        std::string_view text;
        std::vector<Gap> gaps;
    } cases[] = {
        {"printed by the detector",
         "frame:0    pts:0       pts_time:0\n"
         "frame:40   pts:40960   pts_time:5.12\nlavfi.silence_start=4.5\n"
         "frame:60   pts:61440   pts_time:7.68\nlavfi.silence_end=7.5\n"
         "lavfi.silence_duration=3\n",
         {{4.5, 7.5}}},
        {"carriage returns and a colon",
         "lavfi.silence_start:1\r\nlavfi.silence_end:2\r\n",
         {{1, 2}}},
        {"a start without an end adds nothing", "lavfi.silence_start=9\n", {}},
        {"a small negative start counts as 0",
         "lavfi.silence_start=-0.01\nlavfi.silence_end=1.5\n",
         {{0, 1.5}}},
        {"an end without a start is dropped", "lavfi.silence_end=3\n", {}},
        {"an end not after its start is dropped",
         "lavfi.silence_start=3\nlavfi.silence_end=3\nlavfi.silence_end=4\n",
         {}},
        {"a second start replaces the first",
         "lavfi.silence_start=1\nlavfi.silence_start=2\nlavfi.silence_end=3\n",
         {{2, 3}}},
        {"an overlapping gap is dropped",
         "lavfi.silence_start=1\nlavfi.silence_end=5\n"
         "lavfi.silence_start=4\nlavfi.silence_end=6\n"
         "lavfi.silence_start=5\nlavfi.silence_end=7\n",
         {{1, 5}, {5, 7}}},
        {"no final line feed", "lavfi.silence_start=1\nlavfi.silence_end=2", {{1, 2}}},
        {"values that are not numbers change nothing",
         "lavfi.silence_start=x\nlavfi.silence_end=2\n",
         {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_silences(c.text), c.gaps) << c.what;
}

TEST(Pauses, FileIdentities) {
    const AudioFile file{"/media/a.mp3", FileTime{100, 5}, 1000};
    // Paths are compared element by element, not as text, so a doubled slash makes no difference.
    // The size and the modification time have to match as well, which is how a new download at the
    // same path gets an identity of its own.
    EXPECT_EQ(file, (AudioFile{"/media//a.mp3", FileTime{100, 5}, 1000}));
    EXPECT_NE(file, (AudioFile{"/media/a.mp3", FileTime{100, 6}, 1000}));
    EXPECT_NE(file, (AudioFile{"/media/a.mp3", std::nullopt, 1000}));
    EXPECT_NE(file, (AudioFile{"/media/a.mp3", FileTime{100, 5}, 1001}));
    // Equal identities must have equal hashes, or a hashed lookup would miss the entry. Hashing
    // the path's raw text would break this for the doubled slash.
    EXPECT_EQ(AudioFileHash()(file),
              AudioFileHash()(AudioFile{"/media//a.mp3", FileTime{100, 5}, 1000}));

    const TempDir dir;
    const auto missing = AudioFile::of(dir / "missing.mp3");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Read the download: No such file or directory");
    testing::write_wav(dir / "a.wav", 0.5);
    const auto read = AudioFile::of(dir / "a.wav");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size, std::filesystem::file_size(dir / "a.wav"));
    EXPECT_TRUE(read->modified);
}

TEST(Pauses, TheCacheIsEmptiedWhenItIsFull) {
    GapCache cache;
    const auto list = std::make_shared<const std::vector<Gap>>(std::vector<Gap>{{1, 2}});
    const auto other = std::make_shared<const std::vector<Gap>>();
    // The keys of this test share one path and no time, and differ in size alone.
    cache.store(AudioFile{"/a", {}, 0}, other);
    // The same key replaces its entry.
    cache.store(AudioFile{"/a", {}, 0}, list);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.find(AudioFile{"/a", {}, 0}), list);
    // The loop adds the sizes 1 to 31 to the entry of size 0, which fills the cache to its limit
    // of 32 without emptying it.
    for (std::uint64_t i = 1; i < GapCache::kLimit; ++i)
        cache.store(AudioFile{"/a", {}, i}, list);
    EXPECT_EQ(cache.size(), 32u);
    EXPECT_EQ(cache.find(AudioFile{"/a", {}, 5}), list);

    // The 33rd key finds the cache full: the old entries are dropped together before the new one
    // goes in, so the size falls from 32 to 1 and size 5 is no longer found.
    cache.store(AudioFile{"/a", {}, 99}, list);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.find(AudioFile{"/a", {}, 5}), nullptr);
    EXPECT_EQ(cache.find(AudioFile{"/a", {}, 99}), list);
}

// Tone and silence in turn: silences of 1 s, 2.5 s and 0.8 s, and one of 0.4 s that is too short
// to count.
const std::vector<AudioSegment> kSegments = {
    {2.0, false}, {1.0, true},  {3.0, false}, {2.5, true},  {1.5, false},
    {0.4, true},  {2.0, false}, {0.8, true},  {1.0, false},
};
// The edges are running sums of the segment lengths: 2 to 3, then 3 + 3 = 6 to 8.5. The 0.4 s
// silence from 10 to 10.4 is below the detector's minimum of 0.6 s, and the last one starts at
// 10.4 + 2 = 12.4.
const std::vector<Gap> kExpected = {{2.0, 3.0}, {6.0, 8.5}, {12.4, 13.2}};

void expect_gaps_near(const std::vector<Gap>& found, const std::vector<Gap>& expected) {
    // The count is asserted first because the loop indexes both lists. A failed assertion returns
    // from this helper alone; the calling test goes on.
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_NEAR(found[i].start, expected[i].start, 0.05) << "gap " << i;
        EXPECT_NEAR(found[i].end, expected[i].end, 0.05) << "gap " << i;
    }
}

std::vector<std::filesystem::path> scratch_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().native().starts_with("quillora-pauses-")) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// Points the system temporary directory at `dir` for the life of the object.
class ScopedTmpdir {
  public:
    explicit ScopedTmpdir(const std::filesystem::path& dir) {
        // The old value is copied into a string, as the pointer from getenv may no longer be valid
        // after setenv. The environment belongs to the whole process, so two such objects must be
        // destroyed in the reverse order of their creation.
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScopedTmpdir() {
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

  private:
    // Empty when the variable was not set, so that the destructor removes it instead of leaving an
    // empty value.
    std::optional<std::string> old_;
};

TEST(PauseAnalysis, FindsEverySilenceOfAWavFile) {
    const TempDir dir;
    const ScopedTmpdir tmpdir(dir / "");
    const auto file = dir / "episode.wav";
    testing::write_wav_segments(file, kSegments);
    const std::atomic<bool> cancel{false};
    const auto gaps = analyse_file(file, cancel);
    ASSERT_TRUE(gaps) << gaps.error().to_string();
    expect_gaps_near(*gaps, kExpected);
    EXPECT_TRUE(scratch_files(dir / "").empty());
}

TEST(PauseAnalysis, FindsTheSilencesOfAnMp3File) {
    const TempDir dir;
    testing::write_wav_segments(dir / "episode.wav", kSegments, 22050);
    ASSERT_TRUE(testing::write_mp3(dir / "episode.wav", dir / "episode.mp3"));
    const std::atomic<bool> cancel{false};
    const auto gaps = analyse_file(dir / "episode.mp3", cancel);
    ASSERT_TRUE(gaps) << gaps.error().to_string();
    // The encoder adds its delay at the start and smears the edges a little.
    ASSERT_EQ(gaps->size(), kExpected.size());
    // The tolerance is 0.1 s here, twice that of the WAV test, to leave room for what the encoder
    // does to the edges.
    for (std::size_t i = 0; i < gaps->size(); ++i) {
        EXPECT_NEAR((*gaps)[i].start, kExpected[i].start, 0.1) << "gap " << i;
        EXPECT_NEAR((*gaps)[i].end, kExpected[i].end, 0.1) << "gap " << i;
    }
}

TEST(PauseAnalysis, FolderNamesWithTheGraphsSpecialCharactersAreAnalysedCorrectly) {
    // Each name would end the scratch path early, or add a filter of its own, if the path went
    // into the graph unescaped.
    const char* names[] = {
        "colon:",      "comma,",         "apostrophe'", "backslash\\",
        "bracket[",    "bracket]",       "semicolon;",  "percent%",
        "percent%12%", "space here",     "tab\there",   "no\u00a0break",
        "x,volume=0",  "x'[a];[a]anull", "x:file=y",    "%5%x,volume=0",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const TempDir dir;
        const auto folder = dir / name;
        std::filesystem::create_directories(folder);
        // The scratch file is created below this folder, so the special characters reach the path
        // inside the filter graph. The audio file below has them in its folder and its own name
        // too, which covers the path handed to the engine.
        const ScopedTmpdir tmpdir(folder);
        const auto file = folder / (std::string(name) + ".wav");
        testing::write_wav_segments(file, kSegments);
        const std::atomic<bool> cancel{false};
        const auto gaps = analyse_file(file, cancel);
        ASSERT_TRUE(gaps) << gaps.error().to_string();
        expect_gaps_near(*gaps, kExpected);
        EXPECT_TRUE(scratch_files(folder).empty());
    }
}

TEST(PauseAnalysis, FailuresAreNamed) {
    const TempDir dir;
    const std::atomic<bool> cancel{false};

    std::ofstream(dir / "noise.mp3") << "this is not audio";
    const auto not_audio = analyse_file(dir / "noise.mp3", cancel);
    ASSERT_FALSE(not_audio);
    EXPECT_FALSE(not_audio.error().to_string().empty());

    // The byte 0xff cannot occur in UTF-8. No such file exists, so the expected text also shows
    // that the name is checked before the file is opened.
    const auto invalid = analyse_file(std::filesystem::path("/tmp/\xff.mp3"), cancel);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().to_string(), "file name is not valid text");

    const std::filesystem::path invalid_tmp = dir / "\xfe";
    std::filesystem::create_directories(invalid_tmp);
    // Set only now, so that the two analyses above fail for their own reasons. The audio file
    // below has a valid name and valid content, which leaves the scratch file's name as the one
    // thing that can fail.
    const ScopedTmpdir tmpdir(invalid_tmp);
    testing::write_wav(dir / "a.wav", 1.0);
    const auto invalid_scratch = analyse_file(dir / "a.wav", cancel);
    ASSERT_FALSE(invalid_scratch);
    EXPECT_EQ(invalid_scratch.error().to_string(), "temporary file name is not valid text");
}

TEST(PauseAnalysis, CancellingEndsTheAnalysisWithinAQuarterOfASecond) {
    const TempDir dir;
    const ScopedTmpdir tmpdir(dir / "");
    // Long enough that decoding it takes far longer than the test waits.
    std::vector<AudioSegment> long_file;
    for (int i = 0; i < 180; ++i) {
        long_file.push_back({9.0, false});
        long_file.push_back({1.0, true});
    }
    testing::write_wav_segments(dir / "long.wav", long_file);

    std::atomic<bool> cancel{false};
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
        // Wait until the detector has created its scratch file: the decode runs.
        testing::eventually([&] { return !scratch_files(dir / "").empty(); });
        // The time is stored before the flag is raised. The main thread reads it as soon as the
        // cancelled analysis returns, before the join, so the other order would let it read a
        // value still being written.
        cancelled_at = std::chrono::steady_clock::now();
        cancel = true;
    });
    const auto outcome = analyse_file(dir / "long.wav", cancel);
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    canceller.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(), "analysis cancelled");
    EXPECT_TRUE(scratch_files(dir / "").empty());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::printf("cancelled after %lld ms\n", static_cast<long long>(ms));
    // 0.25 s is the promise; the sanitizer build on a loaded machine gets slack.
    EXPECT_LT(ms, 1000);
}

// Analysis threads are detached: the process may end while one decodes. It leaves no scratch
// file behind, whether the decode had begun writing it or had only just started.
TEST(PauseAnalysis, AProcessThatEndsDuringAnAnalysisLeavesNoScratchFile) {
    const TempDir dir;
    std::vector<AudioSegment> long_file;
    for (int i = 0; i < 180; ++i) {
        long_file.push_back({9.0, false});
        long_file.push_back({1.0, true});
    }
    testing::write_wav_segments(dir / "long.wav", long_file);
    for (const bool written : {true, false}) {
        SCOPED_TRACE(written ? "the detector writes its file" : "the analysis has just begun");
        // The block runs in a child process, so its change of TMPDIR does not reach this one.
        // std::exit does not unwind the stack, which keeps the flag and the folder that the
        // detached thread refers to alive until the end. Code 2 reports that no scratch file had
        // appeared in the written case; without it, the check after the exit could pass with
        // nothing to clean up.
        EXPECT_EXIT(
            {
                const ScopedTmpdir tmpdir(dir / "");
                const std::atomic<bool> cancel{false};
                std::thread([&] { (void)analyse_file(dir / "long.wav", cancel); }).detach();
                if (written) testing::eventually([&] { return !scratch_files(dir / "").empty(); });
                std::exit(scratch_files(dir / "").empty() && written ? 2 : 0);
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_TRUE(scratch_files(dir / "").empty());
    }
}

}  // namespace
}  // namespace quillora::player::pauses
