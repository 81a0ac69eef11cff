/*
 * Turns bytes into %XX escapes and back, and joins or splits name=value query strings. A table
 * built at compile time tells whether a byte must be escaped in a given set, and the encoder
 * copies the stretches between such bytes whole. The form functions sit on top: they swap spaces
 * and "+" themselves and leave the rest to the general encoder and decoder. A malformed escape is
 * not an error but passes through as plain text.
 */
#include "quillora/base/percent_encoding.hpp"

#include <array>
#include <cstdint>

#include "quillora/base/ascii.hpp"

namespace quillora::base {
namespace {

// The printable ASCII bytes of each set, beyond the controls that every set holds.
constexpr std::string_view kFragment = " \"<>`";
constexpr std::string_view kQuery = " \"#<>";
constexpr std::string_view kSpecialQuery = " \"#<>'";
constexpr std::string_view kPath = " \"#<>?`{}";
constexpr std::string_view kUserinfo = " \"#<>?`{}/:;=@[\\]^|";
// Unlike the sets above, this one holds "%", so an escape in the input is escaped again: "%20"
// becomes "%2520".
constexpr std::string_view kComponent = " \"#<>?`{}/:;=@[\\]^|$%&+,";
constexpr std::string_view kForm = " \"#<>?`{}/:;=@[\\]^|$%&+,!'()~";

constexpr std::string_view members(EncodeSet set) {
    switch (set) {
        case EncodeSet::C0Control:
            return {};
        case EncodeSet::Fragment:
            return kFragment;
        case EncodeSet::Query:
            return kQuery;
        case EncodeSet::SpecialQuery:
            return kSpecialQuery;
        case EncodeSet::Path:
            return kPath;
        case EncodeSet::Userinfo:
            return kUserinfo;
        case EncodeSet::Component:
            return kComponent;
        case EncodeSet::FormUrlencoded:
            return kForm;
    }
    return {};
}

// FormUrlencoded has to stay the last enumerator, and a table entry has room for eight sets.
constexpr int kSetCount = static_cast<int>(EncodeSet::FormUrlencoded) + 1;

// For each ASCII byte, one bit per encode set that holds it.
constexpr std::array<std::uint8_t, 128> make_table() {
    std::array<std::uint8_t, 128> table{};
    for (int s = 0; s < kSetCount; ++s) {
        const auto set_bit = static_cast<std::uint8_t>(1u << s);
        for (int c = 0; c < 0x20; ++c)
            table[c] |= set_bit;
        table[0x7F] |= set_bit;
        for (char c : members(static_cast<EncodeSet>(s))) {
            table[static_cast<unsigned char>(c)] |= set_bit;
        }
    }
    return table;
}

constexpr auto kTable = make_table();
constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) {
    // The range test comes first because the table has 128 entries; bytes from 0x80 up count as
    // members of every set.
    return byte >= 0x80 || (kTable[byte] >> static_cast<int>(set) & 1) != 0;
}

// The text must not view the output string, since appending may move its storage. For "a b" in the
// path set, the space triggers the append of "a" and "%20", and the append after the loop adds
// "b".
void percent_encode_into(std::string& out, std::string_view text, EncodeSet set) {
    std::size_t run = 0;  // start of the bytes not yet written
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!in_encode_set(byte, set)) continue;
        out.append(text.substr(run, i - run));
        const char escape[3] = {'%', kHex[byte >> 4], kHex[byte & 0xF]};
        out.append(escape, 3);
        run = i + 1;
    }
    out.append(text.substr(run));
}

std::string percent_encode(std::string_view text, EncodeSet set) {
    std::string out;
    out.reserve(text.size());
    percent_encode_into(out, text, set);
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so "%4" at the end and "%zz" stay as they are,
        // while "%41" gives "A".
        if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
            hex_digit_value(text[i + 2]) >= 0) {
            out +=
                static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string form_urlencode_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The space is a member of the form set, so it must be caught here or it would come out as
        // "%20".
        if (c == ' ') {
            out += '+';
        } else {
            percent_encode_into(out, std::string_view(&c, 1), EncodeSet::FormUrlencoded);
        }
    }
    return out;
}

std::string form_urlencode(const QueryPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Each pair writes at least its "=", so an empty output means the first pair even when
        // names are empty.
        if (!out.empty()) out += '&';
        out += form_urlencode_component(name);
        out += '=';
        out += form_urlencode_component(value);
    }
    return out;
}

QueryPairs form_urldecode(std::string_view query) {
    QueryPairs pairs;
    auto decode = [](std::string_view part) {
        std::string plus_as_space(part);
        // Plus signs are replaced before the escapes are decoded, so that "%2B" still yields a
        // real "+".
        for (char& c : plus_as_space) {
            if (c == '+') c = ' ';
        }
        return percent_decode(plus_as_space);
    };
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        std::string_view sequence = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // "a=1&&b=c=d" gives ("a", "1") and ("b", "c=d"): empty pieces are skipped, and the first
        // "=" splits.
        if (sequence.empty()) continue;
        const std::size_t eq = sequence.find('=');
        if (eq == std::string_view::npos) {
            pairs.emplace_back(decode(sequence), std::string());
        } else {
            pairs.emplace_back(decode(sequence.substr(0, eq)), decode(sequence.substr(eq + 1)));
        }
    }
    return pairs;
}

}  // namespace quillora::base
