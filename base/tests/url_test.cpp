/*
 * Tests the URL parser, its setters and the percent and form codecs, partly against a table of
 * JSON lines and partly against cases written out here. A table row's keys decide which test uses
 * it: "input" rows go to parsing, "form" rows to form encoding and "encode" rows to the encode
 * sets. The table tests read the file afresh, skip rows of other kinds and count what they
 * compared, so a table without their rows fails instead of passing silently. The remaining tests
 * check what setters and odd bytes leave behind, mostly by comparing href().
 */
#include "quillora/base/url.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "quillora/base/percent_encoding.hpp"

namespace quillora::base {
namespace {

using nlohmann::json;

// A file that cannot be opened yields no rows and no error here; the count checks in the table
// tests turn that into a failure. Blank lines are skipped because json::parse throws on empty
// text.
std::vector<json> table_rows() {
    std::ifstream file(QUILLORA_TEST_DATA_DIR "/url_table.jsonl");
    std::vector<json> rows;
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty()) rows.push_back(json::parse(line));
    }
    return rows;
}

// dump() quotes and escapes the input, so control characters and spaces stay visible in a failure
// trace. A row with an input must also carry a "base" key, null when there is none, since
// operator[] on a const json must not be given a missing key.
std::string describe(const json& row) {
    std::string text = "input " + json(row["input"]).dump();
    if (!row["base"].is_null()) text += " against " + row["base"].get<std::string>();
    return text;
}

// The table holds what Node's URL (a WHATWG parser) made of each input; see tools/url-table.js.
TEST(Url, MatchesTheReferenceTable) {
    const auto rows = table_rows();
    ASSERT_GT(rows.size(), 300u);
    int compared = 0;
    for (const json& row : rows) {
        if (!row.contains("input")) continue;
        ++compared;
        SCOPED_TRACE(describe(row));
        const auto input = row["input"].get<std::string>();
        // The lambda gives QUILLORA_TRY a function returning Result<Url> to leave from. A base
        // that does not parse therefore counts as a refusal of the whole row, just like a failed
        // join.
        Result<Url> url = row["base"].is_null() ? Url::parse(input) : [&]() -> Result<Url> {
            QUILLORA_TRY(Url base, Url::parse(row["base"].get<std::string>()));
            return base.join(input);
        }();
        // A null href marks an input the reference refused, so success is the failure here.
        if (row["href"].is_null()) {
            EXPECT_FALSE(url) << "parsed as " << (url ? url->href() : "");
            continue;
        }
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // asked of a successful result. EXPECT_TRUE does not leave the test, hence the separate
        // check before url is dereferenced.
        EXPECT_TRUE(url) << url.error().to_string();
        if (!url) continue;
        EXPECT_EQ(url->href(), row["href"].get<std::string>());
        EXPECT_EQ(std::string(url->scheme()) + ":", row["protocol"].get<std::string>());
        EXPECT_EQ(url->username(), row["username"].get<std::string>());
        EXPECT_EQ(url->password(), row["password"].get<std::string>());
        EXPECT_EQ(url->host(), row["hostname"].get<std::string>());
        EXPECT_EQ(url->port() ? std::to_string(*url->port()) : "", row["port"].get<std::string>());
        EXPECT_EQ(url->path(), row["pathname"].get<std::string>());
        const auto query = url->query();
        // The table's search is "" both for no query and for an empty one, while query() tells
        // them apart, so both are folded to "" before comparing. The fragment below is treated
        // likewise.
        EXPECT_EQ(query && !query->empty() ? "?" + std::string(*query) : "",
                  row["search"].get<std::string>());
        const auto fragment = url->fragment();
        EXPECT_EQ(fragment && !fragment->empty() ? "#" + std::string(*fragment) : "",
                  row["hash"].get<std::string>());
    }
    EXPECT_GT(compared, 300);
}

TEST(Url, FormEncodingMatchesTheReferenceTable) {
    int compared = 0;
    for (const json& row : table_rows()) {
        if (!row.contains("form")) continue;
        ++compared;
        const auto name = row["form"][0].get<std::string>();
        const auto value = row["form"][1].get<std::string>();
        EXPECT_EQ(form_urlencode({{name, value}}), row["encoded"].get<std::string>());
        const QueryPairs decoded = form_urldecode(row["encoded"].get<std::string>());
        // This must stop the test, since decoded[0] would read past the end of an empty list.
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_EQ(decoded[0], std::make_pair(name, value));
    }
    EXPECT_GT(compared, 0);
}

// The userinfo and component sets as Node applies them (the username setter, and
// encodeURIComponent, which encodes the component set).
TEST(Url, PercentEncodingMatchesTheReferenceTable) {
    constexpr std::pair<std::string_view, EncodeSet> sets[] = {{"userinfo", EncodeSet::Userinfo},
                                                               {"component", EncodeSet::Component}};
    // One counter per set, in the order of `sets`, so that rows for one set cannot hide that the
    // other has none.
    int compared[std::size(sets)] = {};
    for (const json& row : table_rows()) {
        if (!row.contains("encode")) continue;
        const auto name = row["encode"].get<std::string>();
        const auto set = std::find_if(std::begin(sets), std::end(sets),
                                      [&](const auto& known) { return known.first == name; });
        // An unknown set name fails the test instead of being skipped, and the iterator is not
        // dereferenced at the end of the array.
        ASSERT_NE(set, std::end(sets)) << name;
        ++compared[set - std::begin(sets)];
        EXPECT_EQ(percent_encode(row["text"].get<std::string>(), set->second),
                  row["encoded"].get<std::string>())
            << row.dump();
    }
    for (const int count : compared)
        EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace quillora::base

namespace quillora::base {
namespace {

// Seeded random edits of the table's inputs: the parser refuses or accepts without fault, and
// an accepted http(s) address reads back as itself.
TEST(Url, SurvivesMutatedInput) {
    std::vector<std::string> seeds;
    for (const json& row : table_rows()) {
        if (row.contains("input")) seeds.push_back(row["input"].get<std::string>());
    }
    // Edits draw single bytes from this, so the two-byte C3 A9 and the three-byte EF BC 8E (a
    // fullwidth full stop) usually land in pieces and make invalid UTF-8 as well as odd hosts.
    const std::string alphabet = ":/\\?#@[]%.0123456789abfxX-_ \t\x01\xC3\xA9\xEF\xBC\x8E";
    // The standard fixes mt19937's output for a given seed, and plain remainders are used instead
    // of library distributions, so an unchanged table gives the same texts on every run.
    std::mt19937 random(7);
    for (int round = 0; round < 5000; ++round) {
        std::string text = seeds[random() % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = text.empty() ? 0 : random() % text.size();
            const char c = alphabet[random() % alphabet.size()];
            // An empty text can only grow, as there is no character to overwrite. Otherwise an
            // insertion goes before an existing character, so the last character of a seed stays
            // last unless it is overwritten.
            if (text.empty() || random() % 2 == 0) {
                text.insert(at, 1, c);
            } else {
                text[at] = c;
            }
        }
        auto url = Url::parse(text);
        if (!url || (url->scheme() != "http" && url->scheme() != "https")) continue;
        auto again = Url::parse(url->href());
        ASSERT_TRUE(again) << text;
        ASSERT_EQ(again->href(), url->href()) << text;
    }
}

TEST(Url, ReplacesInvalidUtf8WithTheReplacementCharacter) {
    // The literal is split after \xFF because a hex escape takes every hex digit that follows, and
    // the "b" would join it. The lone \xC3 is a sequence cut short; it and \xFF each become
    // U+FFFD, encoded as %EF%BF%BD.
    auto url = Url::parse(
        "http://example.com/a\xFF"
        "b?\xC3");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "http://example.com/a%EF%BF%BDb?%EF%BF%BD");
}

TEST(Url, SetsPathsAsThePathnameSetterDoes) {
    auto url = Url::parse("https://example.com:8443/old/path/?q=1#f");
    ASSERT_TRUE(url);
    // In the fourth case "%41" is a segment that ".." removes, leaving "/a b/c?#"; the space, "?"
    // and "#" are then encoded, so the path cannot start a new query or fragment. Backslashes act
    // as slashes under https.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/feed", "https://example.com:8443/feed?q=1#f"},
        {"feed", "https://example.com:8443/feed?q=1#f"},
        {"", "https://example.com:8443/?q=1#f"},
        {"/a b/%41/../c?#", "https://example.com:8443/a%20b/c%3F%23?q=1#f"},
        {"\\x\\y", "https://example.com:8443/x/y?q=1#f"},
    };
    // One Url goes through all the cases, so each also shows that nothing of the previous path
    // remains.
    for (const auto& [path, expected] : cases) {
        url->set_path(path);
        EXPECT_EQ(url->href(), expected) << path;
        EXPECT_EQ(url->query(), "q=1");
    }
    url->clear_fragment();
    EXPECT_EQ(url->href(), "https://example.com:8443/x/y?q=1");
    EXPECT_EQ(url->fragment(), std::nullopt);

    // A mailto address has an opaque path, which set_path leaves as it was.
    auto opaque = Url::parse("mailto:a@b.c");
    ASSERT_TRUE(opaque);
    opaque->set_path("/x");
    EXPECT_EQ(opaque->href(), "mailto:a@b.c");
}

// What a setter leaves must parse back to the same text.
TEST(Url, SettersLeaveTextsThatReadBackAsThemselves) {
    // Parsing trims spaces at the end of a text, so an opaque path's trailing spaces must go once
    // no fragment follows them; with a query behind them they may stay. Parsing also turns a file
    // path's "C|" into "C:", so the setter must do so too, while http keeps the bar.
    const struct {
        std::string_view input;
        std::optional<std::string_view> path;  // set_path with this, else clear_fragment
        std::string_view expected;
    } cases[] = {
        {"a:b  #f", std::nullopt, "a:b"},
        {"a:  #f", std::nullopt, "a:"},
        {"a:b  ?q #f", std::nullopt, "a:b  ?q%20"},
        {"file:///old", "/C|/x", "file:///C:/x"},
        {"file:///old", "/c|", "file:///c:"},
        {"file://host/old?q#f", "/C:/x", "file://host/C:/x?q#f"},
        {"http://h/old", "/C|/x", "http://h/C|/x"},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url) << c.input;
        if (c.path) {
            url->set_path(*c.path);
        } else {
            url->clear_fragment();
        }
        EXPECT_EQ(url->href(), c.expected) << c.input;
        auto again = Url::parse(url->href());
        ASSERT_TRUE(again) << c.input;
        EXPECT_EQ(again->href(), url->href()) << c.input;
    }
}

TEST(Url, PercentEncodesBySet) {
    // One text for every set, so the expected strings differ only by what each set encodes. "%"
    // passes unchanged up to Userinfo, which leaves existing escapes alone, and is encoded from
    // Component on.
    const std::string_view text = " \"#<>?`{}/:;=@[]^|$%&+,!'()~\x01\xC3\xA9-._*";
    const std::pair<EncodeSet, std::string_view> cases[] = {
        {EncodeSet::C0Control, " \"#<>?`{}/:;=@[]^|$%&+,!'()~%01%C3%A9-._*"},
        {EncodeSet::Fragment, "%20%22#%3C%3E?%60{}/:;=@[]^|$%&+,!'()~%01%C3%A9-._*"},
        {EncodeSet::Query, "%20%22%23%3C%3E?`{}/:;=@[]^|$%&+,!'()~%01%C3%A9-._*"},
        {EncodeSet::SpecialQuery, "%20%22%23%3C%3E?`{}/:;=@[]^|$%&+,!%27()~%01%C3%A9-._*"},
        {EncodeSet::Path, "%20%22%23%3C%3E%3F%60%7B%7D/:;=@[]^|$%&+,!'()~%01%C3%A9-._*"},
        {EncodeSet::Userinfo,
         "%20%22%23%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5D%5E%7C$%&+,!'()~%01%C3%A9-._*"},
        {EncodeSet::Component,
         "%20%22%23%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5D%5E%7C%24%25%26%2B%2C!'()~%01%C3%A9-._*"},
        {EncodeSet::FormUrlencoded,
         "%20%22%23%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5D%5E%7C%24%25%26%2B%2C%21%27%28%29%7E%01%"
         "C3%A9-._*"},
    };
    for (const auto& [set, expected] : cases) {
        EXPECT_EQ(percent_encode(text, set), expected) << static_cast<int>(set);
    }
    // Malformed or cut-off escapes stay as written: only %41 is decoded.
    EXPECT_EQ(percent_decode("%41%zz%4"), "A%zz%4");
    // The empty piece in "&&" gives no pair, "b" gets an empty value and "=z" an empty name. "+"
    // becomes a space before escapes are decoded, so "x+y%2B" reads "x y+".
    EXPECT_EQ(form_urldecode("a=1&&b&c=x+y%2B&=z"),
              (QueryPairs{{"a", "1"}, {"b", ""}, {"c", "x y+"}, {"", "z"}}));
}

}  // namespace
}  // namespace quillora::base
