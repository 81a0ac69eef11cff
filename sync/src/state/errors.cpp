/*
 * Gives outcomes and errors a text form.
 */
#include <array>

#include "quillora/sync/state.hpp"

namespace quillora::sync {

std::string_view apply_outcome_name(ApplyOutcome outcome) {
    // The outcome's numeric value is the index, so the names must stand in the order of the
    // enumerators.
    static constexpr std::array<std::string_view, 8> names = {
        "Invalid",      "ShowUnsubscribed", "StaleGeneration", "EntryRemoved",
        "EntryUnknown", "Applied",          "AlreadyApplied",  "Superseded",
    };
    return names[static_cast<std::size_t>(outcome)];
}

std::string EnvelopeError::debug_text() const {
    if (kind == Kind::Malformed) return "Malformed";
    return fmt::format("UnsupportedSchema({})", schema_version);
}

std::string ApplyError::debug_text() const {
    if (kind == Kind::NotReady) return "NotReady";
    // Nests the inner text, for instance "Envelope(UnsupportedSchema(3))".
    return fmt::format("Envelope({})", envelope.debug_text());
}

}  // namespace quillora::sync
