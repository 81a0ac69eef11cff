#pragma once

// Waiting for the root view's reload in the tests: the lists are read on a worker and put into
// the view by the poll's reload step, which these helpers run until the view has them.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "../src/library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "test_seam.hpp"

namespace quillora::desktop::testing {

// Runs the poll's reload step until every reload asked for is in the view (at most 20 s).
inline void settle_reload(Desktop& d) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (d.library_room().reload_pending() && std::chrono::steady_clock::now() < deadline) {
        if (!d.library_room().poll_reload_results())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(d.library_room().reload_pending()) << "the reload did not finish";
}

// Reloads the view and waits until its lists are in; gives the reload's outcome.
inline base::Status reload_now(Desktop& d) {
    auto outcome = std::make_shared<std::optional<base::Status>>();
    d.library_room().reload([outcome](Desktop&, const base::Status& loaded) { *outcome = loaded; });
    settle_reload(d);
    if (!*outcome) return base::Error("the reload did not finish");
    return std::move(**outcome);
}

}  // namespace quillora::desktop::testing
