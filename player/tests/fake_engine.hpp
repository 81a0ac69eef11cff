/*
 * Gives worker tests an engine they can script and inspect. The test and the fake hold the same
 * FakeEngineState, so the test can still reach it after handing the engine over: it fills
 * properties and events beforehand and reads sets and commands afterwards. The helpers at the end
 * build the events to queue. Nothing here locks, so the two sides must not touch the state at the
 * same time.
 */
#pragma once

// An engine that plays nothing: it records what the worker sets and runs, answers property reads
// from a table the test fills, and hands out the events the test queues. For the worker's own
// arithmetic, where real playback would only add timing noise.

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quillora/player/engine.hpp"

namespace quillora::player::testing {

// Calls are kept in order and never cleared here, so a test that wants only later ones has to
// clear the lists itself.
struct FakeEngineState {
    std::map<std::string, std::string> properties;
    std::vector<std::pair<std::string, std::string>> sets;
    std::vector<std::vector<std::string>> commands;
    std::deque<EngineEvent> events;
    bool observes_devices = false;

    // The commands whose first argument is `name`.
    std::vector<std::vector<std::string>> commands_named(const std::string& name) const {
        std::vector<std::vector<std::string>> found;
        for (const auto& command : commands) {
            if (!command.empty() && command[0] == name) found.push_back(command);
        }
        return found;
    }
    // The values given to one property, oldest first, including repeats.
    std::vector<std::string> sets_of(const std::string& name) const {
        std::vector<std::string> found;
        for (const auto& [set_name, value] : sets) {
            if (set_name == name) found.push_back(value);
        }
        return found;
    }
};

class FakeEngine final : public Engine {
  public:
    explicit FakeEngine(std::shared_ptr<FakeEngineState> state) : state_(std::move(state)) {}

    Status set_property(std::string_view name, std::string_view value) override {
        // Recorded twice: sets keeps the history, while properties makes the new value readable
        // through get_property, replacing what the test had put there.
        state_->sets.emplace_back(name, value);
        state_->properties[std::string(name)] = value;
        return base::Ok{};
    }
    std::optional<std::string> get_property(std::string_view name) override {
        // A property that was neither filled in nor set reads as absent, not as an error.
        const auto found = state_->properties.find(std::string(name));
        if (found == state_->properties.end()) return std::nullopt;
        return found->second;
    }
    Status command(const std::vector<std::string>& arguments) override {
        state_->commands.push_back(arguments);
        return base::Ok{};
    }
    std::optional<EngineEvent> next_event() override {
        // An empty queue returns at once; there is no waiting for an event.
        if (state_->events.empty()) return std::nullopt;
        EngineEvent event = state_->events.front();
        state_->events.pop_front();
        return event;
    }
    bool observes_devices() const override { return state_->observes_devices; }
    // Makes loadfile_command include the index argument.
    bool loadfile_takes_index() const override { return true; }

  private:
    std::shared_ptr<FakeEngineState> state_;
};

inline EngineEvent file_loaded() {
    EngineEvent event;
    event.kind = EngineEvent::Kind::FileLoaded;
    return event;
}
inline EngineEvent end_of_file() {
    EngineEvent event;
    event.kind = EngineEvent::Kind::EndFile;
    event.end_reason = EngineEvent::kEndOfFile;
    return event;
}
inline EngineEvent device_list_changed() {
    EngineEvent event;
    event.kind = EngineEvent::Kind::PropertyChange;
    event.reply_id = kDeviceListReply;
    return event;
}
// Carries a status and text, unlike end_of_file, which sets only the reason.
inline EngineEvent end_with_error(int status, std::string text) {
    return EngineEvent{EngineEvent::Kind::EndFile, EngineEvent::kEndError, status, std::move(text)};
}

}  // namespace quillora::player::testing
