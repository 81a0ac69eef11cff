// Numbers and commands as the engine reads them.

#include <charconv>
#include <cmath>

#include "quillora/player/engine.hpp"

namespace quillora::player {

std::string number_text(double value) {
    // Fixed notation without a precision is the shortest text that reads back exactly.
    char buffer[400];
    // A finite double needs fewer than 350 characters in this notation, sign included, so the
    // buffer holds the largest and the smallest values.
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc()) return "0";
    return std::string(buffer, end);
}

std::string seconds_text(std::uint64_t milliseconds) {
    // Dividing as a double keeps the milliseconds: 1500 gives "1.5", 90000 gives "90".
    return number_text(static_cast<double>(milliseconds) / 1000.0);
}

std::vector<std::string> loadfile_command(const Engine& engine, const std::string& address,
                                          std::uint64_t start_ms) {
    std::vector<std::string> command{"loadfile", address, "replace"};
    // The index stands before the options, so that place must be filled or "start=" would be read
    // as the index.
    if (engine.loadfile_takes_index()) command.emplace_back("-1");
    command.push_back("start=" + seconds_text(start_ms));
    return command;
}

std::vector<std::string> seek_command(std::uint64_t position_ms) {
    return {"seek", seconds_text(position_ms), "absolute+exact"};
}

std::optional<double> read_number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    double value = 0;
    const char* first = text->data();
    const char* last = first + text->size();
    const auto [end, error] = std::from_chars(first, last, value);
    // from_chars stops at the first character it cannot use, so "1.5x" fails on end != last; it
    // also accepts "inf" and "nan", which isfinite refuses.
    if (error != std::errc() || end != last || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace quillora::player
