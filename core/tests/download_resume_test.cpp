/*
 * Checks the pieces that let a broken-off download continue, each on its own and without a
 * network. An episode id and address give a set of file paths; the metadata file remembers the
 * address, validators and size; a server's range answer is compared with that; and the body is
 * then appended to the part file, which finally becomes the media file. The tests share one theme:
 * doubtful metadata or range answers are refused, while bytes already received are kept for
 * another try.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download_support.hpp"
#include "quillora/core/downloads/downloads.hpp"
#include "quillora/core/downloads/resume.hpp"

namespace quillora::core::downloads::resume {
namespace {

namespace fs = std::filesystem;
using core::testing::error_text;
using core::testing::must;
using core::testing::read_text;
using core::testing::TempDir;
using core::testing::write_text;
using ::testing::HasSubstr;

TEST(EpisodeMediaFilename, NameAndExtension) {
    struct Case {
        std::string id;
        std::string url;
        std::string expected;
    };
    // Four more letters than the name may hold, so the result shows the cut at 96.
    const std::string letters(100, 'a');
    // In an id, letters, digits, "-" and "_" stay, and any other byte becomes "_" with two
    // lower-case hex digits: the space in "a b.c" gives _20 and the dot _2e. An id of ".."
    // therefore can't lead out of the directory. The extension comes from the last part of the URL
    // path without query or fragment, in lower case, and falls back to "audio" if it is not a
    // known one.
    const Case cases[] = {
        {"ep-1_x", "https://cdn.example/show/Episode.MP3?token=1", "ep-1_x.mp3"},
        {"e", "https://cdn.example/show/", "e.audio"},
        {"e", "https://cdn.example/v1.2/file", "e.audio"},
        {"e", "https://cdn.example/a/file.m4a#t=10", "e.m4a"},
        {"e", "https://cdn.example/a/file.exe", "e.audio"},
        {"e", "https://cdn.example/a/file.", "e.audio"},
        {"e", "not a url", "e.audio"},
        {"e", "mailto:someone@example.com.mp3", "e.audio"},
        {letters, "https://x.example/a.ogg", std::string(96, 'a') + ".ogg"},
        {"a/b", "https://x.example/a.opus", "a_2fb.opus"},
        {"a b.c", "https://x.example/a.flac", "a_20b_2ec.flac"},
        {"é", "https://x.example/a.webm", "_c3_a9.webm"},
        {"", "https://x.example/a.wav", "episode.wav"},
        {"..", "https://x.example/a.aac", "_2e_2e.aac"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(episode_media_filename(c.id, c.url), c.expected) << c.id << " " << c.url;
    }
}

TEST(EpisodeMediaFilename, PartialFileNamesAreOnlyOurOwn) {
    EXPECT_TRUE(is_partial_file_name(".ep-1.mp3.part"));
    EXPECT_TRUE(is_partial_file_name(".episode.audio.part"));
    EXPECT_TRUE(is_partial_file_name(".a_2fb.opus.part"));
    // Each name breaks one rule: no leading dot, a wrong ending, an unknown or absent extension,
    // an empty stem, a space that should have been escaped, an upper-case extension, or the lock
    // file's ending. Recovery deletes by such names, so a loose match could cost a user someone
    // else's file.
    for (std::string_view other : {"ep.mp3.part", ".ep.mp3.partial", ".ep.zip.part", ".ep.part",
                                   "..mp3.part", ".e p.mp3.part", ".x.MP3.part", ".ep.mp3.lock"}) {
        EXPECT_FALSE(is_partial_file_name(other)) << other;
    }
}

TEST(ResumePaths, CreatesTheDirectoryAndResolvesIt) {
    TempDir dir;
    // Neither "a" nor "b" exists yet, and the ".." has to be resolved away, so the result lies in
    // a/media.
    const fs::path media = dir / "a" / "b" / ".." / "media";
    const auto paths = must(resume::paths(media, "ep 1", "https://x.example/a.mp3"));
    // Computed after the call because fs::canonical needs an existing directory. It also resolves
    // a temporary directory that is itself reached through a symbolic link.
    const fs::path canonical = fs::canonical(dir / "a" / "media");
    // The space becomes _20 and the digit 1 follows it, which gives "ep_201".
    EXPECT_EQ(paths.media_path, canonical / "ep_201.mp3");
    EXPECT_EQ(paths.part_path, canonical / ".ep_201.mp3.part");
    EXPECT_EQ(paths.metadata_path, canonical / ".ep_201.mp3.resume.json");
    EXPECT_EQ(paths.lock_path, canonical / ".ep_201.mp3.lock");
}

TEST(ResumeMetadata, RoundTripsInItsExactForm) {
    TempDir dir;
    const fs::path path = dir / ".e.mp3.resume.json";
    const Metadata full{"https://x.example/a.mp3", "\"v1\"", "Wed, 21 Oct 2015 07:28:00 GMT", 1000};
    must(save_metadata(path, full));
    // Compares the raw text, so a change in key order or spacing fails here even if the file could
    // still be read back. The quotes that belong to the etag are kept and escaped.
    EXPECT_EQ(read_text(path),
              R"({"url":"https://x.example/a.mp3","etag":"\"v1\"","last_modified":"Wed, 21 Oct )"
              R"(2015 07:28:00 GMT","total":1000})");
    EXPECT_EQ(read_metadata(path), full);
    EXPECT_FALSE(fs::exists(dir / ".e.mp3.resume.tmp"));

    const Metadata bare{"https://x.example/a.mp3", std::nullopt, std::nullopt, std::nullopt};
    must(save_metadata(path, bare));
    // Absent values are written as null, not left out.
    EXPECT_EQ(read_text(path),
              R"({"url":"https://x.example/a.mp3","etag":null,"last_modified":null,"total":null})");
    EXPECT_EQ(read_metadata(path), bare);
}

TEST(ResumeMetadata, ReadsLenientlyButRefusesWrongShapes) {
    TempDir dir;
    const fs::path path = dir / "m.json";
    const Metadata only_url{"u", std::nullopt, std::nullopt, std::nullopt};
    struct Case {
        std::string text;
        std::optional<Metadata> expected;
    };
    // Unknown keys are skipped, even nested ones, and only url is required. A total must be a
    // whole number that fits in 64 bits: 18446744073709551616 is 2^64, one too many. Wrong types,
    // a repeated key, text after the object or a missing brace reject the whole document, rather
    // than giving metadata with some fields lost.
    const Case cases[] = {
        {R"({"url":"u","extra":{"nested":[1,2]},"total":5})", Metadata{"u", {}, {}, 5}},
        {R"({"url":"u"})", only_url},
        {R"( {"url":"u"} )", only_url},
        {R"({"url":null})", std::nullopt},
        {R"({"etag":"x"})", std::nullopt},
        {R"({"url":"u","total":-1})", std::nullopt},
        {R"({"url":"u","total":1.5})", std::nullopt},
        {R"({"url":"u","total":18446744073709551616})", std::nullopt},
        {R"({"url":"u","etag":5})", std::nullopt},
        {R"({"url":"u","etag":{}})", std::nullopt},
        {R"({"url":"u","last_modified":[]})", std::nullopt},
        {R"({"url":"u","url":"v"})", std::nullopt},
        {R"(["u"])", std::nullopt},
        {R"({"url":"u"} x)", std::nullopt},
        {R"({"url":"u")", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        write_text(path, c.text);
        EXPECT_EQ(read_metadata(path), c.expected) << c.text;
    }
    // A missing file and an unusable one give the same answer, so callers have a single case to
    // handle.
    EXPECT_EQ(read_metadata(dir / "missing.json"), std::nullopt);

    // 64 KiB is read at most: a document that runs past it is cut off.
    const std::string padding(kMaxMetadataBytes, ' ');
    // The padding alone fills the limit, so the cut falls before "total" and leaves an object
    // without its closing brace.
    write_text(path, R"({"url":"u",)" + padding + R"("total":1})");
    EXPECT_EQ(read_metadata(path), std::nullopt);
    // The object takes 11 bytes, so object and spaces together reach the limit exactly and nothing
    // is cut off.
    write_text(path, std::string(R"({"url":"u"})") + std::string(kMaxMetadataBytes - 11, ' '));
    EXPECT_EQ(read_metadata(path), only_url);
}

TEST(ResumeMetadata, Validator) {
    const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
    struct Case {
        std::optional<std::string> etag;
        std::optional<std::string> last_modified;
        std::optional<std::string> expected;
    };
    // A quoted strong etag comes first, even an empty one. A weak etag starting with W/ can't
    // vouch for identical bytes, so the date is used instead, as it is for an etag without proper
    // quotes. If the date is unusable too, there is no validator.
    const Case cases[] = {
        {"\"abc\"", date, "\"abc\""},
        {"\"\"", std::nullopt, "\"\""},
        {"W/\"abc\"", date, date},
        {"abc", date, date},
        {"\"", date, date},
        {"W/\"abc\"", "yesterday", std::nullopt},
        // Read back from a file something else may have written: only header text is sent.
        {"\"a\r\nX-Injected: 1\"", date, date},
        {"\"caf\xC3\xA9\"", std::nullopt, std::nullopt},
        {std::nullopt, "Wed, 21 Oct 2015 07:28:00 GMT\r\nX-Injected: 1", std::nullopt},
        {std::nullopt, date + " (\x01)", std::nullopt},
        {std::nullopt, date + " (UTC)", date + " (UTC)"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ((Metadata{"u", c.etag, c.last_modified, std::nullopt}.validator()), c.expected)
            << c.etag.value_or("-") << " " << c.last_modified.value_or("-");
    }
}

TEST(ResumeRange, ChecksEveryPartOfTheAnswer) {
    // The tests below resume at byte 1000 of 2000, so a good answer covers 1000-1999, which is
    // 1000 bytes.
    const Metadata stored{"u", "\"v1\"", "Wed, 21 Oct 2015 07:28:00 GMT", 2000};
    const Metadata same = stored;
    EXPECT_EQ(must(validate_range(1000, stored, "bytes 1000-1999/2000", 1000, same)), 2000u);
    // A missing content length or missing validators skip their checks instead of failing them,
    // and a plus sign before the number is accepted. The return value is the total size, not the
    // length of the range.
    EXPECT_EQ(must(validate_range(1000, stored, "bytes +1000-1999/2000", std::nullopt,
                                  Metadata{"u", {}, {}, {}})),
              2000u);

    struct Case {
        std::string range;
        std::optional<std::uint64_t> content_length;
        Metadata received;
        std::string error;
    };
    // The first differs in the etag alone. The second has no etag at all, so the mismatch can only
    // come from the date.
    const Metadata other_etag{"u", "\"v2\"", stored.last_modified, {}};
    const Metadata other_date{"u", {}, "Thu, 22 Oct 2015 07:28:00 GMT", {}};
    // Sorted by the stage that fails. First comes the text itself; then its numbers, where the end
    // must lie below the total, the start must not exceed the end, and 2147483649 is one byte over
    // 2 GiB; then agreement with the offset, size and length; last the validators. A range
    // starting at 999 is well formed but would write one byte twice.
    const Case cases[] = {
        {"bytes 1000-1999/*", 1000, same, "invalid digit found in number"},
        {"items 1000-1999/2000", 1000, same, "invalid Content-Range unit"},
        {"Bytes 1000-1999/2000", 1000, same, "invalid Content-Range unit"},
        {"bytes 1000-1999", 1000, same, "invalid Content-Range"},
        {"bytes 1000/2000", 1000, same, "invalid Content-Range bounds"},
        {"bytes -1999/2000", 1000, same, "cannot parse a number from an empty text"},
        {"bytes 1000-99999999999999999999/2000", 1000, same, "number too large to fit in 64 bits"},
        {"bytes 1000-2000/2000", 1001, same, "invalid Content-Range bounds or size"},
        {"bytes 1000-999/2000", 0, same, "invalid Content-Range bounds or size"},
        {"bytes 1000-2147483648/2147483649", {}, same, "invalid Content-Range bounds or size"},
        {"bytes 999-1999/2000", 1001, same, "server returned an inconsistent resume range"},
        {"bytes 1000-1999/3000", 1000, same, "server returned an inconsistent resume range"},
        {"bytes 1000-1999/2000", 999, same, "server returned an inconsistent resume range"},
        {"bytes 1000-1999/2000", 1000, other_etag, "media validator changed during resume"},
        {"bytes 1000-1999/2000", 1000, other_date, "media validator changed during resume"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text(validate_range(1000, stored, c.range, c.content_length, c.received)),
                  c.error)
            << c.range;
    }
    // Exactly 2 GiB is allowed.
    const Metadata unknown{"u", {}, {}, {}};
    // With no stored size or validators there is nothing to compare, so only the offset, the
    // bounds and the limit decide. The last byte has index 2147483647, one less than the total.
    EXPECT_EQ(must(validate_range(1000, unknown, "bytes 1000-2147483647/2147483648", {}, unknown)),
              kMaxMediaBytes);
}

TEST(ResumeClear, DeletesDataAndMetadataOnly) {
    TempDir dir;
    const auto paths = must(resume::paths(dir.path(), "e", "https://x.example/a.mp3"));
    // Clearing has to succeed when there is nothing to delete, so callers need not check first.
    must(clear_partial(paths));  // nothing there yet
    for (const auto* path :
         {&paths.part_path, &paths.metadata_path, &paths.lock_path, &paths.media_path}) {
        write_text(*path, "x");
    }
    must(clear_partial(paths));
    EXPECT_FALSE(fs::exists(paths.part_path));
    EXPECT_FALSE(fs::exists(paths.metadata_path));
    // The lock file stays: if a held one were deleted, another process could create and lock a new
    // file of the same name, and both would believe they own the download.
    EXPECT_TRUE(fs::exists(paths.lock_path));
    EXPECT_TRUE(fs::exists(paths.media_path));
}

// A body served from memory in reads of at most `chunk` bytes, optionally failing at its end.
struct MemoryBody {
    explicit MemoryBody(std::string bytes, std::size_t chunk = 65536,
                        std::optional<std::string> error_at_end = std::nullopt)
        : bytes(std::move(bytes)), chunk(chunk), error_at_end(std::move(error_at_end)) {}

    std::string bytes;
    std::size_t chunk;
    std::optional<std::string> error_at_end;
    // Kept in the body and not in the reader, so a second reader continues where the first one
    // stopped.
    std::size_t offset = 0;

    // The returned function points back to this object, so the body must outlive it and stay in
    // place.
    BodyReader reader() {
        return [this](char* buffer, std::size_t size) -> base::Result<std::size_t> {
            // Zero means the end of the body. The offset grows only by what was copied, so it
            // can't pass the size and the subtraction can't wrap around.
            const std::size_t n = std::min({size, chunk, bytes.size() - offset});
            // The error arrives only after all the bytes have been handed out, like a connection
            // that breaks in the middle of a transfer.
            if (n == 0 && error_at_end) return base::Error(*error_at_end);
            std::copy_n(bytes.data() + offset, n, buffer);
            offset += n;
            return n;
        };
    }
};

class AppendBody : public ::testing::Test {
  protected:
    TempDir dir;
    // Built from dir, which therefore has to be declared before it.
    PartialPaths paths = must(resume::paths(dir.path(), "e", "https://x.example/a.mp3"));
    // One pair per progress call: the total, if known, and the bytes present so far, including
    // those from earlier attempts.
    std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> reports;
    ProgressCallback progress = [this](std::optional<std::uint64_t> total, std::uint64_t done) {
        reports.emplace_back(total, done);
    };
};

TEST_F(AppendBody, ContinuesThePartFileAndMovesItIntoPlace) {
    // Holds four bytes, matching the offset of 4 passed below; the total of 10 counts them as
    // well.
    write_text(paths.part_path, "0123");
    write_text(paths.metadata_path, "{}");
    MemoryBody body{"456789", 4};
    EXPECT_EQ(must(append_body(body.reader(), paths, 4, 10, progress)), paths.media_path);
    EXPECT_EQ(read_text(paths.media_path), "0123456789");
    EXPECT_FALSE(fs::exists(paths.part_path));
    EXPECT_FALSE(fs::exists(paths.metadata_path));
    using Report = std::pair<std::optional<std::uint64_t>, std::uint64_t>;
    // The first report comes before any new byte and shows the resumed position. Reads of at most
    // four bytes then bring it to 8 and, with the last two, to 10.
    EXPECT_EQ(reports, (std::vector<Report>{{10, 4}, {10, 8}, {10, 10}}));
}

TEST_F(AppendBody, KeepsWhatArrivedWhenTheBodyFails) {
    struct Case {
        std::string part;
        MemoryBody body;
        std::optional<std::uint64_t> total;
        std::string error;
        std::string kept;
    };
    // In the first case the second read would bring the file to 8 bytes where 6 were declared, so
    // it is not written and "abcd" remains. An empty body without a known size also counts as
    // truncated, or it would leave an empty media file. In the last case the two bytes read before
    // the error join the two already there.
    Case cases[] = {
        {"", MemoryBody{"abcdefgh", 4}, 6, "audio exceeds declared size or 2 GiB limit", "abcd"},
        {"", MemoryBody{"abc"}, 10, "audio truncated (3 bytes retained)", "abc"},
        {"", MemoryBody{""}, std::nullopt, "audio truncated (0 bytes retained)", ""},
        {"ab", MemoryBody{"cd", 65536, "connection reset"}, 10,
         "read episode audio: connection reset", "abcd"},
    };
    for (Case& c : cases) {
        write_text(paths.part_path, c.part);
        write_text(paths.metadata_path, "{}");
        // The empty callback shows that progress reports are optional.
        EXPECT_EQ(error_text(append_body(c.body.reader(), paths, c.part.size(), c.total, {})),
                  c.error);
        EXPECT_EQ(read_text(paths.part_path), c.kept) << c.error;
        // The metadata must survive together with the part file, because without it the kept bytes
        // could not be resumed.
        EXPECT_TRUE(fs::exists(paths.metadata_path));
        EXPECT_FALSE(fs::exists(paths.media_path));
    }
}

TEST_F(AppendBody, RefusesAPartFileThatChanged) {
    // Seven bytes on disk against the four the caller expects: appending here would put the new
    // bytes in the wrong place.
    write_text(paths.part_path, "0123456");
    MemoryBody body{"789"};
    EXPECT_EQ(error_text(append_body(body.reader(), paths, 4, 10, progress)),
              "partial download changed while opening");
    // The refusal comes before the first report and before the body is read, which is why the same
    // body can still deliver all three bytes to the next call.
    EXPECT_TRUE(reports.empty());

    // From zero the part file is truncated first.
    EXPECT_EQ(must(append_body(body.reader(), paths, 0, 3, {})), paths.media_path);
    // None of the old seven bytes may remain, neither before nor after the new ones.
    EXPECT_EQ(read_text(paths.media_path), "789");
}

}  // namespace
}  // namespace quillora::core::downloads::resume
