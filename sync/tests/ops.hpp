#pragma once

// Small builders for operations in tests.

#include <stdexcept>
#include <string>
#include <utility>

#include "quillora/sync/state.hpp"

namespace quillora::sync::testing {

inline EpisodeKey episode(std::string show, std::string publisher_id) {
    return EpisodeKey{std::move(show), std::move(publisher_id)};
}

inline Position position(std::initializer_list<std::pair<std::uint32_t, const char*>> levels) {
    Position result;
    for (const auto& [digit, device] : levels)
        result.components.push_back({digit, device});
    return result;
}

// An operation of `device` with sequence number `seq`; the context gets the device's own counter
// (seq - 1) when it does not name the device.
template <typename Kind>
Op make_op(std::string device, std::uint64_t seq, VersionVector context, Kind kind,
           std::uint64_t wall_time_ms = 1000) {
    if (seq > 1 && context.get(device) == 0) context.set(device, seq - 1);
    Op op;
    op.id = fmt::format("op-{}-{}", device, seq);
    op.device = std::move(device);
    op.seq = seq;
    op.context = std::move(context);
    op.wall_time_ms = wall_time_ms;
    op.kind = OpKind{std::move(kind)};
    return op;
}

// A device with its own replica: makes operations against what it has applied.
struct Device {
    explicit Device(std::string device_id) : id(std::move(device_id)) {}

    std::string id;
    State state;

    template <typename Kind>
    Op make(Kind kind, std::uint64_t wall_time_ms = 1000) {
        Op op =
            make_op(id, state.version.get(id) + 1, state.version, std::move(kind), wall_time_ms);
        (void)state.apply(op);
        return op;
    }

    ApplyOutcome receive(const Op& op) {
        auto outcome = state.apply(op);
        return outcome ? *outcome : throw std::runtime_error(outcome.error().debug_text());
    }
};

}  // namespace quillora::sync::testing
