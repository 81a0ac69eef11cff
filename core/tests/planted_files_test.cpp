// Every file the core reads or replaces, against what another program or user could leave at its
// place: a link to a file that would read well, a FIFO, and a file one byte over the reader's cap
// that would also read well without the cap. Each is refused without being followed, without
// blocking and without touching the link's target, and is then replaced by a regular file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quillora/base/files.hpp"
#include "quillora/core/directory/charts.hpp"
#include "quillora/core/downloads/resume.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/opml/opml.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "support.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using testing::must;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

enum class Plant { link, fifo, oversized };

const char* plant_name(Plant plant) {
    switch (plant) {
        case Plant::link:
            return "link";
        case Plant::fifo:
            return "fifo";
        case Plant::oversized:
            return "oversized";
    }
    return "";
}

// One place, inside a fresh directory.
struct Place {
    std::string name;
    std::function<fs::path(const fs::path& dir)> path;
    // Text that reads well at the place; padded with spaces, which every reader here skips, to
    // one byte over `cap` for the oversized plant.
    std::function<std::string(const fs::path& dir)> good_text;
    std::size_t cap;
    // Whether the reader takes the file at the place as good.
    std::function<bool(const fs::path& dir)> reads;
    // Writes the place the way the program does; none where it is only read here.
    std::function<base::Status(const fs::path& dir)> replace;
    // A file the user names may be a link, which is followed to a regular file.
    bool user_named = false;
};

fs::path database_in(const fs::path& dir) {
    return dir / "library.sqlite";
}

std::string registry_text(const fs::path& dir) {
    LibraryRegistry registry;
    LibraryEntry entry;
    entry.id = "a";
    entry.name = "Personal";
    entry.path = database_in(dir);
    registry.libraries.push_back(entry);
    registry.last_used = "a";
    return must(registry.to_json());
}

downloads::resume::Metadata metadata() {
    downloads::resume::Metadata metadata;
    metadata.url = "https://a.example/x.mp3";
    return metadata;
}

std::vector<opml::OpmlFeed> feeds() {
    opml::OpmlFeed feed;
    feed.title = "Show";
    feed.feed_url = "https://a.example/feed";
    return {feed};
}

std::string chart_text() {
    return directory::chart_cache_text({1, R"({"feed":{"entry":[]}})", "{}"});
}

std::vector<Place> places() {
    return {
        {"library registry", [](const fs::path& dir) { return dir / "libraries.json"; },
         registry_text, 4 * 1024 * 1024,
         [](const fs::path& dir) {
             auto registry = LibraryRegistry::load_or_create(database_in(dir));
             return registry && registry->libraries.front().id == "a";
         },
         [](const fs::path& dir) {
             auto registry = LibraryRegistry::from_json(registry_text(dir));
             registry->file_path = dir / "libraries.json";
             return registry->save();
         }},
        {"device token", [](const fs::path& dir) { return dir / "library.sqlite.sync-token"; },
         [](const fs::path&) { return std::string("token"); }, 64 * 1024,
         [](const fs::path& dir) {
             auto token = sync_client::FileTokenStore().get(database_in(dir));
             return token && *token == "token";
         },
         [](const fs::path& dir) {
             sync_client::FileTokenStore tokens;
             return tokens.set(database_in(dir), "token");
         }},
        {"resume metadata", [](const fs::path& dir) { return dir / ".x.mp3.resume.json"; },
         [](const fs::path&) { return metadata().to_json(); }, downloads::resume::kMaxMetadataBytes,
         [](const fs::path& dir) {
             return downloads::resume::read_metadata(dir / ".x.mp3.resume.json").has_value();
         },
         [](const fs::path& dir) {
             return downloads::resume::save_metadata(dir / ".x.mp3.resume.json", metadata());
         }},
        {"chart cache",
         [](const fs::path& dir) { return dir / directory::chart_cache_file_name("us-all-50"); },
         [](const fs::path&) { return chart_text(); }, directory::max_chart_cache_bytes,
         [](const fs::path& dir) {
             return directory::read_chart_cache(dir, "us-all-50").has_value();
         },
         // Written only by a chart load: see the chart tests.
         nullptr},
        {"library lock owner",
         [](const fs::path& dir) { return dir / "library.sqlite.lock.owner"; },
         // It names this process, which holds the lock file open below.
         [](const fs::path&) { return fmt::format("planted-app (pid {})", ::getpid()); }, 4096,
         // The owner file is read when another open file holds the lock.
         [](const fs::path& dir) {
             const fs::path lock_file = dir / "library.sqlite.lock";
             const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
             auto second = LibraryLock::acquire(database_in(dir), "other");
             ::close(fd);
             return !second && second.error().holder.has_value();
         },
         [](const fs::path& dir) -> base::Status {
             auto lock = LibraryLock::acquire(database_in(dir), "planted-app");
             if (!lock) return lock.error().to_error();
             return base::Ok{};
         }},
        {"OPML file", [](const fs::path& dir) { return dir / "subscriptions.opml"; },
         [](const fs::path&) { return opml::export_(feeds()); }, opml::max_document_bytes,
         [](const fs::path& dir) {
             auto text = opml::read_file(dir / "subscriptions.opml");
             return text && opml::parse(*text).has_value();
         },
         [](const fs::path& dir) {
             return opml::write_file(dir / "subscriptions.opml", opml::export_(feeds()));
         },
         /*user_named=*/true},
    };
}

void plant(Plant kind, const fs::path& path, const std::string& good_text, std::size_t cap,
           const fs::path& victim) {
    switch (kind) {
        case Plant::link:
            write_text(victim, good_text);
            fs::create_symlink(victim, path);
            break;
        case Plant::fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case Plant::oversized:
            ASSERT_LE(good_text.size(), cap);
            write_text(path, good_text + std::string(cap + 1 - good_text.size(), ' '));
            break;
    }
}

TEST(PlantedFiles, AreRefusedWithoutBeingFollowedAndThenReplaced) {
    for (const Place& place : places()) {
        for (const Plant kind : {Plant::link, Plant::fifo, Plant::oversized}) {
            SCOPED_TRACE(place.name + " with a planted " + plant_name(kind));
            TempDir dir;
            const fs::path path = place.path(dir.path());
            const fs::path victim = dir / "victim";
            const std::string good = place.good_text(dir.path());
            plant(kind, path, good, place.cap, victim);

            // Refused, unless the place is a file the user names and the plant a link to it.
            const bool followed_link = place.user_named && kind == Plant::link;
            EXPECT_EQ(place.reads(dir.path()), followed_link);
            if (kind == Plant::link) {
                EXPECT_EQ(read_text(victim), good);
            }

            if (!place.replace) continue;
            must(place.replace(dir.path()));
            struct stat info {};
            ASSERT_EQ(::lstat(path.c_str(), &info), 0);
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_TRUE(place.reads(dir.path()));
            if (kind == Plant::link) {
                EXPECT_EQ(read_text(victim), good);
            }
        }
    }
}

TEST(PlantedFiles, TheGoodTextReadsAtEveryPlace) {
    for (const Place& place : places()) {
        SCOPED_TRACE(place.name);
        TempDir dir;
        write_text(place.path(dir.path()), place.good_text(dir.path()));
        EXPECT_TRUE(place.reads(dir.path()));
        // Exactly at the cap still reads.
        const std::string good = place.good_text(dir.path());
        write_text(place.path(dir.path()), good + std::string(place.cap - good.size(), ' '));
        EXPECT_TRUE(place.reads(dir.path()));
    }
}

TEST(PlantedFiles, AnOpmlFileThatCannotBeReadSaysWhatAndWhere) {
    TempDir dir;
    const fs::path missing = dir / "missing.opml";
    EXPECT_EQ(opml::read_file(missing).error().to_string(),
              "open OPML file: open " + missing.string() + ": No such file or directory");
    ASSERT_EQ(::mkfifo((dir / "fifo.opml").c_str(), 0600), 0);
    EXPECT_EQ(opml::read_file(dir / "fifo.opml").error().to_string(),
              "open OPML file: open " + (dir / "fifo.opml").string() + ": not a regular file");
    write_text(dir / "latin1.opml", "<opml>\xE9</opml>");
    EXPECT_EQ(opml::read_file(dir / "latin1.opml").error().to_string(),
              "read OPML file: stream did not contain valid UTF-8");
    // A longer file is read one byte past the limit, which the reader refuses.
    write_text(dir / "long.opml", std::string(opml::max_document_bytes + 100, ' '));
    const std::string text = must(opml::read_file(dir / "long.opml"));
    EXPECT_EQ(text.size(), opml::max_document_bytes + 1);
    EXPECT_EQ(opml::parse(text).error().to_string(), "OPML file exceeds 32 MiB");
}

TEST(PlantedFiles, TheDeviceTokenIsNeverReadableByOthers) {
    TempDir dir;
    // A stale token file of looser mode, and a link where earlier versions put their temporary.
    write_text(dir / "library.sqlite.sync-token", "old");
    fs::permissions(dir / "library.sqlite.sync-token", fs::perms(0644));
    write_text(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", dir / "library.sqlite.sync-token.tmp");
    sync_client::FileTokenStore tokens;
    must(tokens.set(database_in(dir.path()), "secret"));
    struct stat info {};
    ASSERT_EQ(::stat((dir / "library.sqlite.sync-token").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read_text(dir / "victim"), "keep");
}

}  // namespace
}  // namespace quillora::core
