#pragma once

// The desktop's media controls over MPRIS 2: the application owns the name
// org.mpris.MediaPlayer2.quillora on the session bus and serves the org.mpris.MediaPlayer2 and
// org.mpris.MediaPlayer2.Player interfaces at /org/mpris/MediaPlayer2. Media keys, panel applets
// and tools such as playerctl read what plays from there and send their requests, which arrive as
// MediaCommands on the root view's channel. A thread named "now-playing" watches the shared Now
// Playing record and publishes it (PropertiesChanged, Seeked) on the Qt main thread whenever
// it changed in a way a listener could notice.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "quillora/base/channel.hpp"
#include "quillora/base/result.hpp"
#include "quillora/player/media_command.hpp"
#include "quillora/player/now_playing.hpp"

namespace quillora::desktop::mpris {

inline constexpr const char* kBusName = "org.mpris.MediaPlayer2.quillora";
inline constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";

struct Options {
    // The D-Bus address to connect to; none means the session bus.
    std::optional<std::string> bus_address;
    std::chrono::milliseconds publish_interval = player::mpris::kPublishInterval;
};

class Service {
  public:
    // Connects to the bus, serves the player object, takes the bus name (a second Quillora on the
    // same bus takes the name with ".instance{pid}" appended, as MPRIS asks) and starts the
    // "now-playing" thread. Only on the Qt application's main thread; nothing stays behind when
    // a step fails.
    static base::Result<std::unique_ptr<Service>> start(
        base::Sender<player::MediaCommand> commands,
        std::shared_ptr<const player::SharedNowPlaying> now_playing, Options options = {});

    // Stops the thread and leaves the bus: the name is released, so listeners see the player go.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The bus name taken.
    const std::string& bus_name() const;

    struct Impl;

  private:
    explicit Service(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The media controls as the application starts them: the service, or none, and the text that
// describes the outcome ("Media controls registered." or "Media controls unavailable: {}"). A
// failure also writes "Media keys unavailable: {}" and a line feed to standard error; playback
// goes on without media controls.
struct Started {
    std::unique_ptr<Service> service;
    std::string status;
};
Started start_media_controls(base::Sender<player::MediaCommand> commands,
                             std::shared_ptr<const player::SharedNowPlaying> now_playing,
                             Options options = {});

}  // namespace quillora::desktop::mpris
