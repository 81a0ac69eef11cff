#pragma once

// The owner of one libmpv handle: created, configured and initialised in one step, destroyed
// (which also stops playback) when dropped. A handle is used by one thread only. The first one
// made loads libmpv (libmpv.hpp).

#include <string>
#include <utility>
#include <vector>

#include "quillora/player/engine.hpp"

struct mpv_handle;

namespace quillora::player {

struct Libmpv;

using EngineOption = std::pair<std::string, std::string>;

// The options every handle gets, in order, before the caller's own.
std::vector<EngineOption> mpv_options();

class Mpv final : public Engine {
  public:
    // Creates a handle with mpv_options() and then `extra`. Unless `extra` names "ao", the audio
    // device list is observed. Fails with the loader's text when libmpv cannot be loaded.
    static Result<std::unique_ptr<Mpv>> create(const std::vector<EngineOption>& extra);
    ~Mpv() override;
    Mpv(const Mpv&) = delete;
    Mpv& operator=(const Mpv&) = delete;

    Status set_property(std::string_view name, std::string_view value) override;
    std::optional<std::string> get_property(std::string_view name) override;
    Status command(const std::vector<std::string>& arguments) override;
    std::optional<EngineEvent> next_event() override;
    // The next event, waiting at most `seconds` for one; none after the wait.
    std::optional<EngineEvent> wait_event(double seconds);
    bool observes_devices() const override { return observes_devices_; }
    bool loadfile_takes_index() const override;

  private:
    Mpv(const Libmpv& api, mpv_handle* handle) : api_(api), handle_(handle) {}

    const Libmpv& api_;
    mpv_handle* handle_;
    bool observes_devices_ = false;
};

// An engine whose libmpv handle is made when it is first asked to set or read a property or to
// run a command, with mpv_options() and `extra` as Mpv::create makes it: a player that never
// plays makes none, and loads no libmpv. Until then no event is queued. A handle that cannot be
// made fails that call with "Audio unavailable: " and why (a read finds nothing); the next call
// tries again.
class DeferredMpv final : public Engine {
  public:
    explicit DeferredMpv(std::vector<EngineOption> extra);

    Status set_property(std::string_view name, std::string_view value) override;
    std::optional<std::string> get_property(std::string_view name) override;
    Status command(const std::vector<std::string>& arguments) override;
    std::optional<EngineEvent> next_event() override;
    bool observes_devices() const override { return observes_devices_; }
    bool loadfile_takes_index() const override;
    // Whether the handle has been made.
    bool made() const { return mpv_ != nullptr; }

  private:
    Result<Mpv*> engine();

    std::vector<EngineOption> extra_;
    bool observes_devices_;
    std::unique_ptr<Mpv> mpv_;
};

}  // namespace quillora::player
