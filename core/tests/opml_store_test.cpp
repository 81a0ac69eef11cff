/*
 * Checks the OPML export and import of a store against real library databases. Small documents are
 * built by outline and opml_of, imported, and the result is read back from the subscriptions table
 * through shows. Other tests feed an export into the same or a second library, or push it past the
 * size limit that the import also has. The last one makes an insert fail partway through a list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library_support.hpp"
#include "quillora/core/opml/opml.hpp"
#include "quillora/core/store/store.hpp"

namespace quillora::core {
namespace {

using opml::OpmlImport;
using testing::Library;
using testing::must;

// Both values go in without XML escaping, so callers must pass text free of &, < and quotes.
std::string outline(const std::string& url, const std::string& title = "Show") {
    return "<outline text=\"" + title + "\" xmlUrl=\"" + url + "\"/>";
}

std::string opml_of(const std::string& outlines) {
    return "<opml version=\"2.0\"><head/><body>" + outlines + "</body></opml>";
}

// The order is by bytes, which puts an address starting with HTTPS before those starting with
// https. The expected lists below depend on it.
std::vector<std::vector<std::string>> shows(Library& library) {
    return library.rows("SELECT title, feed_url FROM subscriptions ORDER BY feed_url");
}

TEST(StoreOpml, ExportsPinnedShowsFirstThenByTitleAsOneFlatList) {
    Library library;
    auto& store = library.store();
    must(store.subscribe("https://b.example/f", "Beta & Co"));
    const std::string pinned = must(store.subscribe("https://z.example/f", "Zulu"));
    must(store.subscribe("https://a.example/f", "Alpha"));
    // The pin is written straight into the settings table. Zulu is last by title and was
    // subscribed second, so only the pin can bring it to the top.
    must(library.db().execute(
        "INSERT INTO subscription_settings (subscription_id, pinned) VALUES (?1, 1)", pinned));
    EXPECT_EQ(
        must(store.export_opml()),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<opml version=\"2.0\">\n"
        "  <head>\n"
        "    <title>Quillora subscriptions</title>\n"
        "  </head>\n"
        "  <body>\n"
        "    <outline text=\"Zulu\" title=\"Zulu\" type=\"rss\" xmlUrl=\"https://z.example/f\"/>\n"
        "    <outline text=\"Alpha\" title=\"Alpha\" type=\"rss\" "
        "xmlUrl=\"https://a.example/f\"/>\n"
        "    <outline text=\"Beta &amp; Co\" title=\"Beta &amp; Co\" type=\"rss\" "
        "xmlUrl=\"https://b.example/f\"/>\n"
        "  </body>\n"
        "</opml>\n");
}

TEST(StoreOpml, ImportsWhatTheLibraryLacksAndCountsTheRest) {
    Library library;
    library.enroll();
    auto& store = library.store();
    must(store.subscribe("https://have.example/f", "Had"));
    // Stored as a user once typed it: the same show as https://spelled.example/feed.
    must(store.subscribe("HTTPS://Spelled.Example/feed/", "Spelled"));
    // Counted after the two subscriptions above, so that only what the import records is measured.
    const auto outbox_before = library.count("sync_outbox");

    const auto counts = must(store.import_opml(opml_of(
        "<outline text=\"Folder\">" + outline("https://new.example/one", " New one ") +
        "</outline>" + outline("https://have.example/f") + outline("https://spelled.example/feed") +
        outline("HTTPS://NEW.example/one", "Repeat") + outline("ftp://ftp.example/f") +
        outline("https://new.example/two/", "") +
        outline("https://new.example/two", "Same show"))));
    // Added are new.example/one and new.example/two/. The four already subscribed are
    // have.example, the other spelling of spelled.example, and the repeats of both new shows
    // within the same document. The ftp address is skipped, and the folder counts as nothing
    // because it has no address of its own.
    EXPECT_EQ(counts, (OpmlImport{.added = 2, .already_subscribed = 4, .skipped = 1}));
    // The title " New one " is stored trimmed, and the show with an empty title takes its address
    // as title. The existing shows keep their titles and spelling although the document has
    // others.
    EXPECT_EQ(shows(library), (std::vector<std::vector<std::string>>{
                                  {"Spelled", "HTTPS://Spelled.Example/feed/"},
                                  {"Had", "https://have.example/f"},
                                  {"New one", "https://new.example/one"},
                                  {"https://new.example/two/", "https://new.example/two/"},
                              }));
    // Each new show was subscribed through the store, which records it for sync.
    EXPECT_EQ(library.count("sync_outbox"), outbox_before + 2);
}

TEST(StoreOpml, ExportedListsImportAsTheSameShows) {
    Library first;
    must(first.store().subscribe("https://a.example/feed?x=1&y=2", "Tom & Jerry's \"Show\""));
    must(first.store().subscribe("https://b.example/f\u00fcr", "F\u00fcr <alle>"));
    const std::string text = must(first.store().export_opml());

    // Importing a library's own export must find each show again, even with an address that has &
    // or a letter outside ASCII.
    EXPECT_EQ(must(first.store().import_opml(text)),
              (OpmlImport{.added = 0, .already_subscribed = 2, .skipped = 0}));

    Library second;
    EXPECT_EQ(must(second.store().import_opml(text)),
              (OpmlImport{.added = 2, .already_subscribed = 0, .skipped = 0}));
    // The ü of the address is stored percent-encoded as its two UTF-8 bytes, C3 BC, while the
    // title keeps the letter.
    EXPECT_EQ(shows(second), (std::vector<std::vector<std::string>>{
                                 {"Tom & Jerry's \"Show\"", "https://a.example/feed?x=1&y=2"},
                                 {"F\u00fcr <alle>", "https://b.example/f%C3%BCr"},
                             }));
    EXPECT_EQ(must(opml::parse(must(second.store().export_opml()))).feeds,
              must(opml::parse(text)).feeds);
}

TEST(StoreOpml, TheExportOfALargeLibraryReadsBack) {
    // 50,000 shows of usual title and address lengths: about 6 MB of OPML.
    std::vector<opml::OpmlFeed> feeds;
    for (int i = 0; i < 50'000; ++i) {
        feeds.push_back({"A podcast of an ordinary title, number " + std::to_string(i),
                         "https://feeds.example.com/shows/" + std::to_string(i) + "/rss.xml",
                         std::nullopt, std::nullopt});
    }
    const std::string text = opml::export_(feeds);
    // Guards the test itself: shorter titles or addresses would make the document too small to
    // prove anything about large libraries.
    ASSERT_GT(text.size(), 5u * 1024 * 1024);
    const auto read = opml::parse(text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->feeds, feeds);

    // A library whose export the import would refuse gets no file at all.
    Library library;
    // The export writes a title twice, as text and as title. Two halves already fill the limit, so
    // the markup around them takes the document over it.
    must(library.store().subscribe("https://long.example/f",
                                   std::string(opml::max_document_bytes / 2, 't')));
    const auto refused = library.store().export_opml();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "OPML export exceeds 32 MiB, more than an import reads");
}

// Titles of characters that escaping makes six times longer, written twice for each show: the
// export is held to what the import reads as it is written, and what it writes reads back.
TEST(StoreOpml, AnExportThatGrowsInEscapingIsWrittenOnlyWhenItReadsBack) {
    // Each quote takes six bytes once escaped and is written twice, so a title grows twelvefold.
    // With a limit of 33,554,432 bytes, a thirteenth gives about 31.0 million bytes and fits,
    // while an eleventh gives about 36.6 million and does not.
    for (const std::size_t title_bytes :
         {opml::max_document_bytes / 13, opml::max_document_bytes / 11}) {
        SCOPED_TRACE(title_bytes);
        Library library;
        must(library.store().subscribe("https://quotes.example/f", std::string(title_bytes, '\'')));
        const auto text = library.store().export_opml();
        if (title_bytes * 12 > opml::max_document_bytes) {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().to_string(),
                      "OPML export exceeds 32 MiB, more than an import reads");
            continue;
        }
        ASSERT_TRUE(text) << text.error().to_string();
        // Confirms that the growth really took place; without it the size branch above would rest
        // on a wrong factor.
        ASSERT_GT(text->size(), title_bytes * 12);
        Library other;
        const auto imported = other.store().import_opml(*text);
        ASSERT_TRUE(imported) << imported.error().to_string();
        EXPECT_EQ(imported->added, 1u);
        EXPECT_EQ(shows(other), shows(library));
    }
}

TEST(StoreOpml, FailuresKeepWhatWasAddedBefore) {
    Library library;
    // A document of the wrong kind is refused as a whole, before any show is stored.
    auto refused = library.store().import_opml("<rss><channel/></rss>");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "expected an OPML document, not a feed or HTML page");
    EXPECT_EQ(library.count("subscriptions"), 0);

    // The trigger refuses only the second of three shows, so the failure falls between one that is
    // stored and one that is not reached.
    testing::exec(library.db(),
                  "CREATE TRIGGER refuse_b BEFORE INSERT ON subscriptions "
                  "WHEN NEW.feed_url = 'https://b.example/f' "
                  "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto failed = library.store().import_opml(opml_of(outline("https://a.example/f", "A") +
                                                      outline("https://b.example/f", "B") +
                                                      outline("https://c.example/f", "C")));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("disk full"), std::string::npos);
    // The import is not one transaction: A stays after B fails, and C is not tried. Importing the
    // list again would count A as already subscribed.
    EXPECT_EQ(shows(library),
              (std::vector<std::vector<std::string>>{{"A", "https://a.example/f"}}));
}

}  // namespace
}  // namespace quillora::core
