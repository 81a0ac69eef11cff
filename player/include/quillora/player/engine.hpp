#pragma once

// The media engine as the audio worker sees it: set and read properties as text, run commands,
// and take events without waiting. `Mpv` is the real one; tests stand in fakes where they check
// the worker's own arithmetic.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"

namespace quillora::player {

using base::Error;
using base::Result;
using base::Status;

// One event taken from the engine.
struct EngineEvent {
    // libmpv's event identifiers that the worker reads; every other one is taken and ignored.
    enum class Kind : std::uint8_t { EndFile, FileLoaded, PropertyChange, Other };
    // Why a file ended: the values the worker tells apart.
    static constexpr int kEndOfFile = 0;
    static constexpr int kEndError = 4;
    // The error status of a failure to open the audio output.
    static constexpr int kAudioOutputFailed = -14;

    Kind kind = Kind::Other;
    int end_reason = 0;          // EndFile
    int error_status = 0;        // EndFile with kEndError
    std::string error_text;      // the engine's text for error_status
    std::uint64_t reply_id = 0;  // PropertyChange
};

// The reply identifier of the audio device list's change notices.
inline constexpr std::uint64_t kDeviceListReply = 1;

class Engine {
  public:
    virtual ~Engine() = default;

    virtual Status set_property(std::string_view name, std::string_view value) = 0;
    // None when the property is unavailable (for example "duration" while idle).
    virtual std::optional<std::string> get_property(std::string_view name) = 0;
    virtual Status command(const std::vector<std::string>& arguments) = 0;
    // The next queued event; none when none is queued. Never waits.
    virtual std::optional<EngineEvent> next_event() = 0;
    // Whether changes of the audio device list are reported.
    virtual bool observes_devices() const = 0;
    // Whether "loadfile" takes a playlist index before its options (newer libmpv releases).
    virtual bool loadfile_takes_index() const = 0;
};

// Creates the engine on the thread that will use it.
using EngineFactory = std::function<Result<std::unique_ptr<Engine>>()>;

// A number as the engine reads it: the shortest decimal that reads back as the same double,
// without exponent and without a decimal point for whole numbers (100, 1.25).
std::string number_text(double value);
// Milliseconds as seconds in number_text (12345 gives "12.345").
std::string seconds_text(std::uint64_t milliseconds);

// The command that loads `address` and starts it at `start_ms`.
std::vector<std::string> loadfile_command(const Engine& engine, const std::string& address,
                                          std::uint64_t start_ms);
// The command that seeks exactly to `position_ms`.
std::vector<std::string> seek_command(std::uint64_t position_ms);

// A finite number read from a property text; none for absent or unreadable ones.
std::optional<double> read_number(const std::optional<std::string>& text);

}  // namespace quillora::player
