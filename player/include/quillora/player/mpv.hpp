#pragma once

// The owner of one libmpv handle: created, configured and initialised in one step, destroyed
// (which also stops playback) when dropped. A handle is used by one thread only.

#include <string>
#include <utility>
#include <vector>

#include "quillora/player/engine.hpp"

struct mpv_handle;

namespace quillora::player {

using EngineOption = std::pair<std::string, std::string>;

// The options every handle gets, in order, before the caller's own.
std::vector<EngineOption> mpv_options();

// Success for a status of 0 or more; else "libmpv: {}" with libmpv's text for the status.
Status mpv_error(int status);

class Mpv final : public Engine {
  public:
    // Creates a handle with mpv_options() and then `extra`. Unless `extra` names "ao", the audio
    // device list is observed.
    static Result<std::unique_ptr<Mpv>> create(const std::vector<EngineOption>& extra);
    ~Mpv() override;
    Mpv(const Mpv&) = delete;
    Mpv& operator=(const Mpv&) = delete;

    Status set_property(std::string_view name, std::string_view value) override;
    std::optional<std::string> get_property(std::string_view name) override;
    Status command(const std::vector<std::string>& arguments) override;
    std::optional<EngineEvent> next_event() override;
    bool observes_devices() const override { return observes_devices_; }
    bool loadfile_takes_index() const override;

  private:
    explicit Mpv(mpv_handle* handle) : handle_(handle) {}

    mpv_handle* handle_;
    bool observes_devices_ = false;
};

}  // namespace quillora::player
