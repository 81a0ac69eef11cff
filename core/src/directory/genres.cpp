/*
 * Holds the directory's genres as a two-level constant table and finds an entry by its numeric id.
 * Each top-level genre refers to a static array of subgenres, or to nothing when it has none.
 * find_genre walks such a tree from whatever list it is given and returns a pointer into it, so a
 * lookup copies nothing. The table is constant data, so threads can read it without a lock.
 */
#include "quillora/core/directory/genres.hpp"

namespace quillora::core::directory {

namespace {

// Each entry is a name, its children and its id, in that order. The subgenres here have empty
// children, which ends the recursion of find_genre. The arrays are sorted by name, not by id, so a
// search by id cannot be a binary one.
constexpr Genre kArts[] = {
    {"Books", {}, 1482}, {"Design", {}, 1402},          {"Fashion & Beauty", {}, 1459},
    {"Food", {}, 1306},  {"Performing Arts", {}, 1405}, {"Visual Arts", {}, 1406},
};
constexpr Genre kBusiness[] = {
    {"Careers", {}, 1410},    {"Entrepreneurship", {}, 1493}, {"Investing", {}, 1412},
    {"Management", {}, 1491}, {"Marketing", {}, 1492},        {"Non-Profit", {}, 1494},
};
constexpr Genre kComedy[] = {
    {"Comedy Interviews", {}, 1496},
    {"Improv", {}, 1495},
    {"Stand-Up", {}, 1497},
};
constexpr Genre kEducation[] = {
    {"Courses", {}, 1501},
    {"How To", {}, 1499},
    {"Language Learning", {}, 1498},
    {"Self-Improvement", {}, 1500},
};
constexpr Genre kFiction[] = {
    {"Comedy Fiction", {}, 1486},
    {"Drama", {}, 1484},
    {"Science Fiction", {}, 1485},
};
constexpr Genre kHealthAndFitness[] = {
    {"Alternative Health", {}, 1513}, {"Fitness", {}, 1514},   {"Medicine", {}, 1518},
    {"Mental Health", {}, 1517},      {"Nutrition", {}, 1515}, {"Sexuality", {}, 1516},
};
constexpr Genre kKidsAndFamily[] = {
    {"Education for Kids", {}, 1519},
    {"Parenting", {}, 1521},
    {"Pets & Animals", {}, 1522},
    {"Stories for Kids", {}, 1520},
};
constexpr Genre kLeisure[] = {
    {"Animation & Manga", {}, 1510},
    {"Automotive", {}, 1503},
    {"Aviation", {}, 1504},
    {"Crafts", {}, 1506},
    {"Games", {}, 1507},
    {"Hobbies", {}, 1505},
    {"Home & Garden", {}, 1508},
    {"Video Games", {}, 1509},
};
constexpr Genre kMusic[] = {
    {"Music Commentary", {}, 1523},
    {"Music History", {}, 1524},
    {"Music Interviews", {}, 1525},
};
constexpr Genre kNews[] = {
    {"Business News", {}, 1490},   {"Daily News", {}, 1526}, {"Entertainment News", {}, 1531},
    {"News Commentary", {}, 1530}, {"Politics", {}, 1527},   {"Sports News", {}, 1529},
    {"Tech News", {}, 1528},
};
constexpr Genre kReligionAndSpirituality[] = {
    {"Buddhism", {}, 1438},     {"Christianity", {}, 1439}, {"Hinduism", {}, 1463},
    {"Islam", {}, 1440},        {"Judaism", {}, 1441},      {"Religion", {}, 1532},
    {"Spirituality", {}, 1444},
};
constexpr Genre kScience[] = {
    {"Astronomy", {}, 1538},     {"Chemistry", {}, 1539},   {"Earth Sciences", {}, 1540},
    {"Life Sciences", {}, 1541}, {"Mathematics", {}, 1536}, {"Natural Sciences", {}, 1534},
    {"Nature", {}, 1537},        {"Physics", {}, 1542},     {"Social Sciences", {}, 1535},
};
// Ids do not reveal the parent: Personal Journals is 1302, next to Arts at 1301, yet belongs here.
// Only the position in the table links a subgenre to its genre.
constexpr Genre kSocietyAndCulture[] = {
    {"Documentary", {}, 1543},     {"Personal Journals", {}, 1302}, {"Philosophy", {}, 1443},
    {"Places & Travel", {}, 1320}, {"Relationships", {}, 1544},
};
constexpr Genre kSports[] = {
    {"Baseball", {}, 1549},       {"Basketball", {}, 1548}, {"Cricket", {}, 1554},
    {"Fantasy Sports", {}, 1560}, {"Football", {}, 1547},   {"Golf", {}, 1553},
    {"Hockey", {}, 1550},         {"Rugby", {}, 1552},      {"Running", {}, 1551},
    {"Soccer", {}, 1546},         {"Swimming", {}, 1558},   {"Tennis", {}, 1556},
    {"Volleyball", {}, 1557},     {"Wilderness", {}, 1559}, {"Wrestling", {}, 1555},
};
constexpr Genre kTvAndFilm[] = {
    {"After Shows", {}, 1562},  {"Film History", {}, 1564}, {"Film Interviews", {}, 1565},
    {"Film Reviews", {}, 1563}, {"TV Reviews", {}, 1561},
};

}  // namespace

// Constant initialization makes the table usable from other static initializers, whatever their
// order. The names are in byte order, which puts "TV & Film" before "Technology" because 'V' sorts
// before 'e'. The size must follow the entries: too many do not compile, too few leave a blank
// genre at the end. The arrays above must stay static, since the entries refer to them.
constinit const std::array<Genre, 19> GENRES = {{
    {"Arts", kArts, 1301},
    {"Business", kBusiness, 1321},
    {"Comedy", kComedy, 1303},
    {"Education", kEducation, 1304},
    {"Fiction", kFiction, 1483},
    {"Government", {}, 1511},
    {"Health & Fitness", kHealthAndFitness, 1512},
    {"History", {}, 1487},
    {"Kids & Family", kKidsAndFamily, 1305},
    {"Leisure", kLeisure, 1502},
    {"Music", kMusic, 1310},
    {"News", kNews, 1489},
    {"Religion & Spirituality", kReligionAndSpirituality, 1314},
    {"Science", kScience, 1533},
    {"Society & Culture", kSocietyAndCulture, 1324},
    {"Sports", kSports, 1545},
    {"TV & Film", kTvAndFilm, 1309},
    {"Technology", {}, 1318},
    {"True Crime", {}, 1488},
}};

// Searches depth first, a genre before its children, and returns the first match, or null for an
// unknown id or an empty list. For 1497 in GENRES it passes Arts and Business with their
// subgenres, then Comedy (1303), 1496 and 1495, and stops at Stand-Up. The pointer is valid only
// as long as the storage behind the list.
const Genre* find_genre(std::span<const Genre> genres, std::uint32_t id) {
    for (const Genre& genre : genres) {
        if (genre.id == id) return &genre;
        // A null from the subtree means only that this branch lacks the id, so the loop goes on to
        // the next sibling.
        if (const Genre* found = find_genre(genre.children, id)) return found;
    }
    return nullptr;
}

}  // namespace quillora::core::directory
