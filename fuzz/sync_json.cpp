// The sync forms: an operation (text, positional array or parsed value), the stored merged state
// and the server's snapshot. What reads writes a text that reads back and writes the same text,
// and an operation's value form writes the same text as its text form.

#include <cmath>
#include <string>
#include <variant>

#include "quillora/base/json_value.hpp"
#include "quillora/sync/json_value.hpp"
#include "quillora/sync/op_json.hpp"
#include "quillora/sync/state_json.hpp"
#include "support.hpp"

namespace quillora::sync {
namespace {

using fuzz::require;

void check_state(const State& state) {
    const std::string written = write_state_json(state);
    auto again = read_state_json(written);
    require(again.has_value(), "a written state reads back", written);
    const std::string rewritten = write_state_json(*again);
    require(rewritten == written, "a written state reads back to the same text", rewritten,
            written);
}

void check_op(const Op& op) {
    const std::string written = op_to_json(op);
    require(base::json::json_value_text(op_to_value(op)) == written,
            "an operation's value form writes its text form", written);
    // A speed that is not finite is written as null, which no reader takes back.
    const auto* checkpoint = std::get_if<OpKind::Checkpoint>(&op.kind.change);
    if (checkpoint && !std::isfinite(checkpoint->speed)) return;
    auto again = read_op_json(written);
    require(again.has_value(), "a written operation reads back", written);
    const std::string rewritten = op_to_json(*again);
    require(rewritten == written, "a written operation reads back to the same text", rewritten,
            written);
}

void read_every_form(std::string_view text) {
    if (auto op = read_op_json(text)) check_op(*op);
    if (auto state = read_state_json(text)) check_state(*state);

    auto value = base::json::parse_json(text);
    if (!value) return;
    if (auto op = read_op_from_value(*value)) check_op(*op);
    if (value->is_array()) {
        // An answer's "ops" array.
        const auto& elements = value->get_ref<const base::json::Value::array_t&>();
        for (const Op& op : read_op_value(elements).ops)
            check_op(op);
    }
    base::json::Value snapshot = base::json::Value::object();
    snapshot["schema_version"] = 1U;
    snapshot["cursor"] = 1U;
    snapshot["state"] = *value;
    if (auto read = read_snapshot(snapshot)) check_state(read->state);
    if (auto read = read_snapshot(*value)) check_state(read->state);
}

}  // namespace
}  // namespace quillora::sync

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quillora::sync::read_every_form(quillora::fuzz::text_of(data, size));
    return 0;
}
