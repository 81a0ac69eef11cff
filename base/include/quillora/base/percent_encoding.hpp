#pragma once

// Percent-encoding with the encode sets of the URL standard, and the
// application/x-www-form-urlencoded form of query strings.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora::base {

// Which bytes are written as %XX, from the smallest set to the largest. Every byte outside
// printable ASCII is always encoded.
enum class EncodeSet {
    C0Control,       // controls and non-ASCII only
    Fragment,        // + space " < > `
    Query,           // + space " # < >
    SpecialQuery,    // Query + '
    Path,            // Query + ? ` { }
    Userinfo,        // Path + / : ; = @ [ \ ] ^ |
    Component,       // Userinfo + $ % & + ,
    FormUrlencoded,  // Component + ! ' ( ) ~  (a space is still %20 here; see form_urlencode)
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `text` to `out`, writing every byte of `set` as "%" and two upper-case hex digits.
void percent_encode_into(std::string& out, std::string_view text, EncodeSet set);
std::string percent_encode(std::string_view text, EncodeSet set);

// Replaces every "%" followed by two hex digits with the byte they name; anything else stays.
std::string percent_decode(std::string_view text);

// The application/x-www-form-urlencoded form of one name or value: spaces become "+", the
// FormUrlencoded set is percent-encoded.
std::string form_urlencode_component(std::string_view text);

// Name-value pairs as "name=value" joined by "&", both sides form-encoded.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
std::string form_urlencode(const QueryPairs& pairs);

// Splits a query (without its "?") at "&" into pairs, decoding "+" as a space and then
// percent-escapes; empty sequences are skipped and a pair without "=" has an empty value.
QueryPairs form_urldecode(std::string_view query);

}  // namespace quillora::base
