/*
 * Drives the store's download calls and checks each result twice, through the store and in the raw
 * database row or the files on disk. A row goes from pending to downloading and then to ready or
 * failed, and queueing or claiming can start that over. Rows and media files have to agree, so
 * several tests change a file behind the store's back and watch the row follow. The later tests
 * cover the two cleanups, recovery after an interruption and removal, where the state of a row
 * decides which files may go.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "download_support.hpp"
#include "quillora/core/downloads/downloads.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::error_text;
using ::testing::HasSubstr;
using testing::must;
using testing::write_text;
using Row = std::vector<std::string>;

// Starts each test with three known episodes and a media directory but no download rows. A row
// appears once a test queues, claims, fails or finishes an episode. Where a test reads a raw row,
// the columns are status, media path and error text, with "NULL" for an SQL null, and an empty Row
// means that there is no row.
class DownloadRecords : public testing::DownloadLibrary {
  protected:
    DownloadRecords() {
        add_episode("e1", "https://cdn.example/one.mp3");
        add_episode("e2", "https://cdn.example/two.mp3");
        add_episode("e3", "https://cdn.example/three.mp3");
        fs::create_directories(media);
    }

    // The file has to be written before the call, because marking ready refuses a missing or empty
    // one. No queueing is needed first: the call creates the row itself if there is none.
    fs::path ready_file(const std::string& episode_id, std::string_view bytes = "audio") {
        const fs::path path = media / (episode_id + ".mp3");
        write_text(path, bytes);
        must(store.mark_download_ready(episode_id, path));
        return path;
    }
};

TEST(DownloadStatus, StoredTextsReadBackExactly) {
    for (auto status : {DownloadStatus::Pending, DownloadStatus::Downloading, DownloadStatus::Ready,
                        DownloadStatus::Failed}) {
        EXPECT_EQ(must(parse_download_status(download_status_text(status))), status);
    }
    // Parsing is case-sensitive: the stored form is "ready", so a capital R already makes it
    // unknown.
    EXPECT_EQ(error_text(parse_download_status("Ready")), "unknown download status: Ready");
}

TEST_F(DownloadRecords, ListsRowsInInsertionOrder) {
    EXPECT_TRUE(must(store.downloads()).empty());
    // An episode without a download row is an ordinary answer, nullopt, and not an error.
    EXPECT_EQ(must(store.download_status("e1")), std::nullopt);
    must(store.queue_download("e2"));
    must(store.queue_download("e1"));
    // Changing e2 after e1 was queued must not move it: the list follows the order in which rows
    // were first inserted, not the ids or the latest update.
    must(store.mark_download_failed("e2", "boom"));
    const auto records = must(store.downloads());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (DownloadRecord{"e2", DownloadStatus::Failed, std::nullopt, "boom"}));
    EXPECT_EQ(records[1],
              (DownloadRecord{"e1", DownloadStatus::Pending, std::nullopt, std::nullopt}));

    // A status outside the four fails every reader of the row.
    testing::exec(db,
                  "PRAGMA ignore_check_constraints = ON; "
                  "UPDATE downloads SET status = 'paused' WHERE episode_id = 'e1'");
    // One unreadable row fails the whole listing instead of being skipped, although e2's row is
    // fine. Queueing fails too, so it looks at the stored status rather than simply writing
    // pending over it.
    EXPECT_EQ(error_text(store.downloads()), "unknown download status: paused");
    EXPECT_EQ(error_text(store.download_status("e1")), "unknown download status: paused");
    EXPECT_EQ(error_text(store.queue_download("e1")), "unknown download status: paused");
}

TEST_F(DownloadRecords, QueueingKeepsAPresentFileAndRequeuesAMissingOne) {
    const fs::path file = ready_file("e1");
    // Queueing a ready episode whose file is still there changes nothing, so audio already on disk
    // is not fetched again.
    must(store.queue_download("e1"));
    EXPECT_EQ(row("e1"), (Row{"ready", file.native(), "NULL"}));
    EXPECT_EQ(must(store.ready_download_path("e1")), file);

    fs::remove(file);
    // This lookup also writes: when the file of a ready row is gone, the row becomes failed, its
    // path is cleared and the missing-media text is stored.
    EXPECT_EQ(must(store.ready_download_path("e1")), std::nullopt);
    EXPECT_EQ(row("e1"), (Row{"failed", "NULL", std::string(kMediaMissingText)}));
    // Queueing again also clears the old error text, so a pending row carries no trace of the
    // earlier failure.
    must(store.queue_download("e1"));
    EXPECT_EQ(row("e1"), (Row{"pending", "NULL", "NULL"}));

    EXPECT_THAT(error_text(store.queue_download("nope")),
                ::testing::StartsWith("queue episode download (verify episode exists): "));
    // The refused call leaves no row behind.
    EXPECT_EQ(row("nope"), Row{});
}

TEST_F(DownloadRecords, ReadyPathNeedsANonEmptyRegularFile) {
    const fs::path file = ready_file("e1");
    // The path still exists here but holds zero bytes, which counts as missing.
    write_text(file, "");
    EXPECT_EQ(must(store.ready_download_path("e1")), std::nullopt);
    EXPECT_EQ(row("e1")[0], "failed");

    ready_file("e2");
    fs::remove(media / "e2.mp3");
    // A directory now sits at the recorded path, so a bare existence check would wrongly accept
    // it.
    fs::create_directory(media / "e2.mp3");
    EXPECT_EQ(must(store.ready_download_path("e2")), std::nullopt);
    EXPECT_EQ(row("e2"), (Row{"failed", "NULL", std::string(kMediaMissingText)}));

    // Only a ready row is judged by its file. A pending one has no file yet and must stay pending
    // instead of being turned into a failure by the lookup.
    must(store.queue_download("e3"));
    EXPECT_EQ(must(store.ready_download_path("e3")), std::nullopt);
    EXPECT_EQ(row("e3")[0], "pending");
}

TEST_F(DownloadRecords, ClaimIsRefusedWhileDownloadingAndChecksTheAddress) {
    // A claim hands back the address to download from and creates the row when the episode was not
    // queued before.
    EXPECT_EQ(must(store.mark_downloading("e1")), "https://cdn.example/one.mp3");
    EXPECT_EQ(row("e1"), (Row{"downloading", "NULL", "NULL"}));
    EXPECT_EQ(error_text(store.mark_downloading("e1")), "this episode is already being downloaded");
    EXPECT_EQ(row("e1")[0], "downloading");

    EXPECT_EQ(error_text(store.mark_downloading("unknown")), "episode unknown not found");

    add_episode("ftp", "ftp://cdn.example/one.mp3");
    add_episode("creds", "https://user:pw@cdn.example/one.mp3");
    EXPECT_EQ(error_text(store.mark_downloading("ftp")),
              "only HTTP and HTTPS feed/media URLs are supported");
    EXPECT_EQ(error_text(store.mark_downloading("creds")),
              "URLs with embedded credentials are not supported");
    // Refusing the address must leave no row; otherwise an episode that can't be downloaded would
    // show up as downloading.
    EXPECT_EQ(row("ftp"), Row{});
    EXPECT_EQ(row("creds"), Row{});

    // A failed or ready download may be claimed again.
    must(store.mark_download_failed("e2", "x"));
    // Only success is checked here, not the returned address.
    EXPECT_TRUE(store.mark_downloading("e2"));
    ready_file("e3");
    EXPECT_TRUE(store.mark_downloading("e3"));
}

TEST_F(DownloadRecords, TwoThreadsClaimingOneDownloadOneWins) {
    for (int round = 0; round < 5; ++round) {
        // From the second round on, the row is still downloading from the round before. Queueing
        // has to set it back to pending, or both claims would be refused.
        must(store.queue_download("e1"));
        // Sized up front so that each thread writes its own element and needs no lock. The results
        // are read only after both threads have been joined.
        std::vector<std::string> outcomes(2);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                // Each thread opens its own store on the same database, so the claim has to be
                // decided in the database and not by state inside one object.
                auto own = must(Store::open(database));
                outcomes[i] = error_text(own.mark_downloading("e1"));
            });
        }
        for (auto& thread : threads)
            thread.join();
        // Either thread may win, hence the unordered match. "(succeeded)" is what error_text gives
        // for a result without an error.
        EXPECT_THAT(outcomes, ::testing::UnorderedElementsAre(
                                  "(succeeded)", "this episode is already being downloaded"));
        EXPECT_EQ(row("e1")[0], "downloading");
    }
}

TEST_F(DownloadRecords, ReadyNeedsANonEmptyRegularUtf8File) {
    must(store.queue_download("e1"));
    write_text(media / "empty.mp3", "");
    fs::create_directory(media / "dir.mp3");
    for (const auto& name : {"empty.mp3", "dir.mp3"}) {
        EXPECT_EQ(error_text(store.mark_download_ready("e1", media / name)),
                  "refusing to mark empty or non-regular file ready: " + (media / name).native());
    }
    // A missing file fails earlier, when it is looked up, and so gets a different message from a
    // file that exists but is unusable.
    EXPECT_THAT(
        error_text(store.mark_download_ready("e1", media / "missing.mp3")),
        ::testing::StartsWith("verify downloaded file " + (media / "missing.mp3").native() + ": "));
    // The lone byte E9 is not valid UTF-8. The file itself exists and has content, so only its
    // name can be the reason for the refusal.
    const fs::path latin1 = media / "caf\xe9.mp3";
    write_text(latin1, "audio");
    EXPECT_EQ(error_text(store.mark_download_ready("e1", latin1)),
              "download path must be valid UTF-8");
    // None of the refusals above may touch the queued row.
    EXPECT_EQ(row("e1"), (Row{"pending", "NULL", "NULL"}));
}

TEST_F(DownloadRecords, ReadyReplacesTheEarlierFileOfTheEpisode) {
    const fs::path first = ready_file("e1");
    // Marking the same path ready twice must not treat it as the earlier file and delete the audio
    // that the row still points to.
    must(store.mark_download_ready("e1", first));
    EXPECT_TRUE(fs::exists(first));

    const fs::path second = media / "e1-again.mp3";
    write_text(second, "newer");
    must(store.mark_download_ready("e1", second));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(row("e1"), (Row{"ready", second.native(), "NULL"}));
}

TEST_F(DownloadRecords, FailureTextsAreTrimmed) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "Download failed"},
        {" \t\n", "Download failed"},
        {"  server said no\n", "server said no"},
    };
    // Each pass overwrites the row of the pass before. Text that is empty after trimming is
    // replaced by a default, so a failed row still says something.
    for (const auto& [message, stored] : cases) {
        must(store.mark_download_failed("e1", message));
        EXPECT_EQ(row("e1"), (Row{"failed", "NULL", stored}));
    }
    EXPECT_THAT(error_text(store.mark_download_failed("nope", "x")),
                ::testing::StartsWith("record failed download: "));
}

TEST_F(DownloadRecords, RecoveryFailsInterruptedRowsAndDeletesLeftoverSideFiles) {
    // Claimed and never finished, these two rows look like downloads that were cut off when the
    // program stopped.
    must(store.mark_downloading("e1"));
    must(store.mark_downloading("e2"));
    must(store.queue_download("e3"));
    // Side-file rows: of an unfinished download (kept), and of a finished one that an earlier
    // version left behind (dropped).
    must(store.upsert_download_partial("e3", media / ".e3.mp3.part", media / ".e3.mp3.resume.json",
                                       media / ".e3.mp3.lock"));
    add_episode("e4", "https://cdn.example/four.mp3");
    ready_file("e4");
    must(store.upsert_download_partial("e4", media / ".e4.mp3.part", media / ".e4.mp3.resume.json",
                                       media / ".e4.mp3.lock"));

    // Each of these matches a name pattern of the downloader and has nothing left that needs it.
    // The last one belongs to e4, whose download is already finished.
    const std::vector<std::string> deleted = {
        ".orphan.mp3.part",                     // ours, without metadata
        "..kept.mp3.resume.json.0a1b2c3d.tmp",  // a metadata replacement cut short
        ".kept.mp3.lock",                       // a lock file nobody holds
        ".e4.mp3.lock",
    };
    // A part file survives when its metadata lies beside it, since the pair can still be resumed.
    // Names that merely look similar must be left alone, because the directory may be shared with
    // other programs.
    const std::vector<std::string> kept = {
        ".kept.mp3.part",  // ours, with metadata
        ".kept.mp3.resume.json",
        ".held.mp3.lock",  // a running transfer's
        "movie.mkv.part",  // other programs' files
        ".other-program.part",    ".firefox.zip.part", ".firefox.lock", "song.mp3",
        ".song.mp3.0a1b2c3d.tmp",  // not ours to judge
    };
    for (const auto& name : deleted)
        write_text(media / name, "");
    for (const auto& name : kept)
        write_text(media / name, "");
    // The name matches a part file, but only files may be deleted, not a directory.
    fs::create_directory(media / ".folder.mp3.part");
    // Opened without O_CREAT, so it relies on the loop above having written the file. A flock lock
    // belongs to the open file description, so holding it here blocks recovery's own attempt even
    // within the same process. It must stay open until recovery returns.
    const int held = ::open((media / ".held.mp3.lock").c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    // The count covers the rows changed from downloading to failed, e1 and e2, and not the files
    // deleted.
    EXPECT_EQ(must(store.recover_interrupted_downloads(media)), 2u);
    ::close(held);
    EXPECT_EQ(row("e1"), (Row{"failed", "NULL", std::string(kInterruptedText)}));
    EXPECT_EQ(row("e2"), (Row{"failed", "NULL", std::string(kInterruptedText)}));
    EXPECT_EQ(row("e3"), (Row{"pending", "NULL", "NULL"}));
    EXPECT_EQ(testing::rows(db, "SELECT episode_id FROM download_partials"),
              (std::vector<Row>{{"e3"}}));
    for (const auto& name : deleted)
        EXPECT_FALSE(fs::exists(media / name)) << name;
    for (const auto& name : kept)
        EXPECT_TRUE(fs::exists(media / name)) << name;
    EXPECT_TRUE(fs::exists(media / ".folder.mp3.part"));

    // The interrupted rows were already failed by the first run, so the count is zero. Having no
    // directory, or one that doesn't exist, is not an error.
    EXPECT_EQ(must(store.recover_interrupted_downloads(std::nullopt)), 0u);
    EXPECT_EQ(must(store.recover_interrupted_downloads(dir / "no-such-dir")), 0u);
}

TEST_F(DownloadRecords, RemovalDeletesTheRowsThenTheFiles) {
    const fs::path file = ready_file("e1");
    const std::vector<fs::path> side = {media / ".e1.mp3.part", media / ".e1.mp3.resume.json",
                                        media / ".e1.mp3.lock"};
    for (const auto& path : side)
        write_text(path, "x");
    must(store.upsert_download_partial("e1", side[0], side[1], side[2]));

    EXPECT_TRUE(must(store.remove_download("e1")));
    EXPECT_EQ(row("e1"), Row{});
    EXPECT_EQ(testing::value(db, "SELECT count(*) FROM download_partials"), "0");
    // No entry may remain here once the files are really gone.
    EXPECT_EQ(testing::value(db, "SELECT count(*) FROM pending_file_deletions"), "0");
    EXPECT_FALSE(fs::exists(file));
    for (const auto& path : side)
        EXPECT_FALSE(fs::exists(path)) << path;

    // No row: nothing to remove, which is no error.
    EXPECT_FALSE(must(store.remove_download("e2")));

    // An active download can't be removed: its transfer may still be writing, so the row and its
    // status must stay as they are.
    must(store.mark_downloading("e2"));
    EXPECT_EQ(error_text(store.remove_download("e2")),
              "cancel and join the active download before removing it");
    EXPECT_EQ(row("e2")[0], "downloading");
}

TEST_F(DownloadRecords, RemovalListsFilesThatCouldNotBeDeleted) {
    // A non-empty directory where the media file should be cannot be removed.
    const fs::path file = ready_file("e1");
    // A non-empty directory makes the deletion fail whatever rights the tests run with, which
    // changed permissions would not do for root.
    fs::remove(file);
    fs::create_directories(file / "inside");
    EXPECT_THAT(error_text(store.remove_download("e1")),
                ::testing::StartsWith("download removed; file cleanup pending: delete " +
                                      file.native() + ": "));
    // The error concerns the files alone. The row is gone by then, and the path that remains is
    // kept in pending_file_deletions.
    EXPECT_EQ(row("e1"), Row{});
    EXPECT_EQ(testing::value(db, "SELECT path FROM pending_file_deletions"), file.native());
}

TEST_F(DownloadRecords, DownloadingBringsAnArchivedEpisodeBack) {
    // Archives the episodes with current = 0 and fills in sync identities for the show and the
    // device before anything is queued.
    testing::exec(db,
                  "UPDATE subscriptions SET sync_id = 'https://feeds.example/show'; "
                  "UPDATE episodes SET current = 0; "
                  "INSERT INTO sync_meta (key, value) VALUES ('device_id', 'device-a')");
    const auto current = [&](const std::string& id) {
        return testing::value(db, "SELECT current FROM episodes WHERE id = '" + id + "'");
    };
    const auto recorded = [&] {
        return testing::rows(db,
                             "SELECT json_extract(op_json, '$.kind.type'), "
                             "json_extract(op_json, '$.kind.current') FROM sync_outbox");
    };

    must(store.queue_download("e1"));
    EXPECT_EQ(current("e1"), "1");
    EXPECT_EQ(recorded(), (std::vector<Row>{{"set_current", "1"}}));
    must(store.queue_download("e1"));  // current already: nothing more to record
    // A second operation here would mean that queueing records a change even when current was
    // already 1.
    EXPECT_EQ(recorded().size(), 1u);

    // Marking a file ready brings the episode back as well, without any queueing before it, and
    // records one more operation.
    ready_file("e2");
    EXPECT_EQ(current("e2"), "1");
    EXPECT_EQ(recorded().size(), 2u);
    // Only the episode being downloaded comes back, not its archived neighbours.
    EXPECT_EQ(current("e3"), "0");
}

}  // namespace
}  // namespace quillora::core
