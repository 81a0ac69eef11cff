#include "quillora/sync/json_value.hpp"

namespace quillora::sync::json {

using base::json::Value;

Value to_json_value(const Dot& dot) {
    Value value = Value::object();
    value["device"] = dot.device;
    value["seq"] = dot.seq;
    return value;
}

Value to_json_value(const EpisodeKey& episode) {
    Value value = Value::object();
    value["show"] = episode.show;
    value["publisher_id"] = episode.publisher_id;
    return value;
}

Value to_json_value(const Position& position) {
    Value value = Value::array();
    for (const auto& component : position.components) {
        Value level = Value::object();
        level["digit"] = static_cast<std::uint64_t>(component.digit);
        level["device"] = component.device;
        value.push_back(std::move(level));
    }
    return value;
}

Value to_json_value(const VersionVector& vector) {
    Value value = Value::object();
    // The devices are unique and in order already: each member is appended, not looked up first
    // (an ordered object finds a key by walking its members, which over many devices takes time
    // that grows with their square).
    auto& members = value.get_ref<Value::object_t&>();
    members.reserve(vector.entries().size());
    for (const auto& [device, counter] : vector.entries())
        members.Container::emplace_back(device, counter);
    return value;
}

Value to_json_value(const ShowSetting& setting) {
    Value value = Value::object();
    value["field"] = std::string(setting.name());
    value["value"] = std::visit(
        [](const auto& kind) -> Value {
            if (!kind.value) return nullptr;
            using T = typename decltype(kind.value)::value_type;
            if constexpr (std::is_same_v<T, NextEpisodeMode>) {
                return std::string(next_episode_mode_name(*kind.value));
            } else if constexpr (std::is_same_v<T, std::uint32_t>) {
                return static_cast<std::uint64_t>(*kind.value);
            } else {
                return *kind.value;
            }
        },
        setting.kind);
    return value;
}

}  // namespace quillora::sync::json
