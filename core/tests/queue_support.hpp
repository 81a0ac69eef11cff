#pragma once

// A library of one show whose episodes are named by their publisher ids, for the queue, saved
// list and checkpoint tests; optionally enrolled for sync before the show is imported.

#include <map>
#include <string>
#include <vector>

#include "library_support.hpp"
#include "quillora/sync/op_json.hpp"

namespace quillora::core::testing {

inline constexpr const char* kShowFeed = "https://example.com/feed.xml";

class ShowLibrary : public Library {
  public:
    ShowLibrary(std::vector<std::string> publishers, const char* device = nullptr) {
        if (device) enroll(device);
        std::vector<feed::FeedEpisode> items;
        int day = 10;
        for (const std::string& publisher : publishers) {
            items.push_back(item(publisher, "2024-01-" + std::to_string(day++) + "T00:00:00Z"));
        }
        show_ = must(store().import_feed(kShowFeed, document("Show", std::move(items))));
        for (const std::string& publisher : publishers) {
            ids_[publisher] =
                *value("SELECT id FROM episodes WHERE publisher_id = '" + publisher + "'");
        }
    }

    const std::string& id(const std::string& publisher) const { return ids_.at(publisher); }
    const std::string& show() const { return show_; }
    static sync::EpisodeKey key(const std::string& publisher) { return {kShowFeed, publisher}; }

    // The outbox operations that read, in sequence order.
    std::vector<sync::Op> outbox() {
        std::vector<sync::Op> ops;
        for (const auto& row : rows("SELECT op_json FROM sync_outbox ORDER BY seq")) {
            if (auto op = sync::read_op_json(row[0])) ops.push_back(std::move(*op));
        }
        return ops;
    }
    // The outbox operations of one kind, e.g. "queue_add".
    std::vector<sync::Op> outbox_of(std::string_view type) {
        std::vector<sync::Op> ops;
        for (sync::Op& op : outbox()) {
            if (op.kind.type_name() == type) ops.push_back(std::move(op));
        }
        return ops;
    }

  private:
    std::string show_;
    std::map<std::string, std::string> ids_;
};

}  // namespace quillora::core::testing
