#pragma once

// The scalars of compact JSON text. Texts escape only the quotation mark, the backslash and
// control characters; numbers are plain digits, and an f64 takes its shortest form that reads back
// as the same number, always with a fractional part or an exponent.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillora::base::json {

// Appends the text between quotation marks. Bytes that are not valid UTF-8 are written as
// U+FFFD, so that the output is always valid JSON for every peer.
void write_string(std::string& out, std::string_view text);
void write_u64(std::string& out, std::uint64_t value);
// A NaN or an infinity is written as null.
void write_f64(std::string& out, double value);
void write_bool(std::string& out, bool value);
void write_null(std::string& out);

// The shortest decimal form of a finite value: "1.0", "1.25", "0.0001", "1e16", "1.5e-7".
std::string format_f64(double value);

}  // namespace quillora::base::json
