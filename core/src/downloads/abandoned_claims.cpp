/*
 * Keeps a process-wide set of claims behind one mutex. Each function locks it separately, so a
 * check followed by a forget is not one atomic step. Adding a claim twice or forgetting an absent
 * one changes nothing.
 */
#include "downloads/abandoned_claims.hpp"

#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace quillora::core::downloads {
namespace {

using Claim = std::pair<std::string, std::string>;  // library file, episode id

struct AbandonedClaims {
    std::mutex mutex;
    std::set<Claim, std::less<>> claims;
};

AbandonedClaims& abandoned() {
    // Created on first use, which C++ makes thread-safe.
    static AbandonedClaims claims;
    return claims;
}

}  // namespace

void abandon_claim(std::string_view database, std::string_view episode_id) {
    auto& state = abandoned();
    std::lock_guard lock(state.mutex);
    state.claims.emplace(std::string(database), std::string(episode_id));
}

bool is_abandoned_claim(std::string_view database, std::string_view episode_id) {
    auto& state = abandoned();
    std::lock_guard lock(state.mutex);
    // Claims match by exact text, so two spellings of one path are different claims.
    return state.claims.contains(Claim(database, episode_id));
}

void forget_abandoned_claim(std::string_view database, std::string_view episode_id) {
    auto& state = abandoned();
    std::lock_guard lock(state.mutex);
    state.claims.erase(Claim(database, episode_id));
}

}  // namespace quillora::core::downloads
