// A pulled page merged into a library: the input is the JSON of the page's operations (an array,
// or an object with an "ops" array), each read as the sync client reads it and the ones that read
// merged by Store::apply_remote_operations into a library of this process's own, which starts
// every input with an empty merged state. A merge that succeeds leaves a state that loads, waiting
// operations no more than it was given, and a state that a second connection reads the same.

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "quillora/base/json_value.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/sync/op_json.hpp"
#include "support.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using fuzz::require;

const fs::path& folder() {
    return fuzz::process_folder("apply");
}

Store& library() {
    static Store store = [] {
        auto opened = Store::open(folder() / "library.sqlite");
        require(opened.has_value(), "the library opens");
        require(opened->set_sync_meta_value("device_id", "fuzz-device").has_value(),
                "the library is enrolled");
        return std::move(opened).value();
    }();
    return store;
}

std::vector<sync::Op> page_of(std::string_view input) {
    std::vector<sync::Op> ops;
    auto value = base::json::parse_json(input);
    if (!value) return ops;
    const base::json::Value* list = &*value;
    if (value->is_object()) {
        const auto found = value->find("ops");
        if (found == value->end()) return ops;
        list = &*found;
    }
    if (!list->is_array()) return ops;
    for (const base::json::Value& element : *list) {
        if (auto op = sync::read_op_json(base::json::json_value_text(element))) {
            ops.push_back(std::move(*op));
        }
    }
    return ops;
}

// Deletes what waits from earlier inputs, with the count of waiting rows kept beside them,
// through a connection of its own.
void clear_waiting() {
    sqlite3* db = nullptr;
    const std::string path = (folder() / "library.sqlite").string();
    require(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "the library opens for clearing");
    sqlite3_busy_timeout(db, 5000);
    require(sqlite3_exec(db, "DELETE FROM sync_pending", nullptr, nullptr, nullptr) == SQLITE_OK,
            "what waits is deleted");
    require(sqlite3_exec(db, "DELETE FROM sync_meta WHERE key = 'pending_count'", nullptr, nullptr,
                         nullptr) == SQLITE_OK,
            "the count of what waits is deleted");
    sqlite3_close(db);
}

void merge(std::string_view input) {
    Store& store = library();
    clear_waiting();
    require(store.save_sync_state(sync::State{}).has_value(), "the state is emptied");
    const std::vector<sync::Op> ops = page_of(input);
    auto counts = store.apply_remote_operations(ops, 1);
    if (counts) {
        auto second = Store::open(folder() / "library.sqlite");
        require(second.has_value(), "a second connection opens");
        require(counts->pending <= ops.size(), "no more operations wait than were given");
        auto state = store.load_sync_state();
        require(state.has_value(), "the merged state loads");
        auto other = second->load_sync_state();
        require(other.has_value() && *other == *state, "a second connection reads the same state");
    }
}

}  // namespace
}  // namespace quillora::core

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quillora::core::merge(quillora::fuzz::text_of(data, size));
    return 0;
}
