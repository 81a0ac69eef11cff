#pragma once

// Libraries that sync with one another in process, without a server. Each peer is a library of its
// own enrolled under its own device id; what a peer sends is taken from its outbox (and
// acknowledged at once) into one shared log that stands for the server's operation stream, and a
// peer pulls pages of that log from its stored cursor. Shows that arrive by sync are imported from
// a catalogue of feed documents, as the sync worker would fetch them. Tests can also hand a peer
// any pages they like: out of order, with duplicates, or its own operations echoed back.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "library_support.hpp"
#include "quillora/core/outbox/outbox.hpp"
#include "quillora/sync/op_json.hpp"

namespace quillora::core::testing {

// The feed documents of the shows the peers subscribe to, by feed address (already normalised, so
// that the address is also the show's sync identity).
class FeedCatalogue {
  public:
    // Adds a show "Show {n}" at https://show-{n}.example/feed.xml with the given episodes.
    const std::string& add_show(int n, const std::vector<std::string>& publishers) {
        std::vector<feed::FeedEpisode> items;
        int day = 10;
        for (const std::string& publisher : publishers) {
            items.push_back(item(publisher, fmt::format("2024-01-{}T00:00:00Z", day++)));
        }
        auto [it, added] =
            feeds_.insert_or_assign(fmt::format("https://show-{}.example/feed.xml", n),
                                    document(fmt::format("Show {}", n), items));
        return it->first;
    }
    const feed::FeedDocument& document_of(const std::string& feed) const { return feeds_.at(feed); }
    std::vector<std::string> feeds() const {
        std::vector<std::string> all;
        for (const auto& [feed, document] : feeds_)
            all.push_back(feed);
        return all;
    }

  private:
    std::map<std::string, feed::FeedDocument> feeds_;
};

// What the views show of the replicated values, keyed by sync identities so that two libraries
// compare: subscriptions, the queue in order, played episodes, listening positions and the synced
// per-show settings.
struct LibraryTables {
    std::vector<std::string> subscriptions;
    std::vector<std::string> queue;
    std::vector<std::string> played;
    std::vector<std::string> positions;
    std::vector<std::string> settings;
    std::vector<std::string> current;

    bool operator==(const LibraryTables&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LibraryTables& tables) {
    const auto list = [&](const char* name, const std::vector<std::string>& rows) {
        out << name << ":";
        for (const std::string& row : rows)
            out << "\n  " << row;
        out << "\n";
    };
    list("subscriptions", tables.subscriptions);
    list("queue", tables.queue);
    list("played", tables.played);
    list("positions", tables.positions);
    list("settings", tables.settings);
    list("current", tables.current);
    return out;
}

class SyncPeer : public Library {
  public:
    // A library that is not `enrolled` yet has its device id ready for enroll(device()).
    SyncPeer(std::string device, const FeedCatalogue& catalogue, bool enrolled = true)
        : device_(std::move(device)), catalogue_(catalogue) {
        if (enrolled) enroll(device_);
    }

    const std::string& device() const { return device_; }

    // A sync pass's first step: the backfills of a library that existed before sync, in one
    // immediate transaction. The played batch records a SetPlayed for every played episode above
    // the mark that the merged state does not show as played.
    void backfill() {
        auto transaction = must(store().transaction(sqlite::TransactionMode::Immediate));
        must(store().structural_backfill());
        must(store().backfill_show_settings());
        const std::string mark =
            value("SELECT value FROM sync_meta WHERE key = 'played_rowid'").value_or("0");
        std::string last = mark;
        for (const auto& row : rows("SELECT rowid, id FROM episodes WHERE played = 1 AND rowid > " +
                                    mark + " ORDER BY rowid")) {
            last = row[0];
            const auto key = must(store().episode_sync_key(row[1]));
            if (!key || must(store().load_sync_state()).is_played(*key)) continue;
            must(store().record_operation(sync::OpKind{sync::OpKind::SetPlayed{*key, true}}));
        }
        must(store().set_sync_meta_value("played_rowid", last));
        must(transaction.commit());
    }

    // Takes up to `limit` outbox operations as a sync pass sends them; the server acknowledges
    // them at once.
    std::vector<sync::Op> send(std::size_t limit = std::numeric_limits<std::size_t>::max()) {
        std::vector<sync::Op> ops = must(store().pending_operations(limit));
        if (!ops.empty()) must(store().mark_operations_acked(ops.back().seq));
        return ops;
    }

    RemoteApplyCounts receive(const std::vector<sync::Op>& page, std::uint64_t next_cursor) {
        return must(store().apply_remote_operations(page, next_cursor));
    }
    // A page that leaves the cursor where it is, as a delayed or repeated page would.
    RemoteApplyCounts receive(const std::vector<sync::Op>& page) {
        return receive(page, must(store().sync_cursor()));
    }

    // Imports the shows that arrived by sync, as the sync worker does; gives how many.
    std::size_t fetch_shows() {
        const auto shows = must(store().shows_to_fetch());
        for (const outbox::ShowToFetch& show : shows)
            must(store().import_feed(show.show, catalogue_.document_of(show.show)));
        return shows.size();
    }

    // The local subscription of a feed, if any.
    std::optional<std::string> subscription(const std::string& feed) {
        return value("SELECT id FROM subscriptions WHERE sync_id = '" + feed + "'");
    }
    // The local episode of a feed's item, if any.
    std::optional<std::string> episode(const std::string& feed, const std::string& publisher) {
        return value(
            "SELECT e.id FROM episodes e JOIN subscriptions s ON s.id = e.subscription_id "
            "WHERE s.sync_id = '" +
            feed + "' AND e.publisher_id = '" + publisher + "'");
    }

    LibraryTables tables() {
        const auto column = [&](const std::string& sql) {
            std::vector<std::string> values;
            for (const auto& row : rows(sql)) {
                std::string line;
                for (const std::string& field : row)
                    line += (line.empty() ? "" : " | ") + field;
                values.push_back(std::move(line));
            }
            return values;
        };
        const std::string episode_key =
            "s.sync_id || ' ' || e.publisher_id FROM episodes e "
            "JOIN subscriptions s ON s.id = e.subscription_id ";
        LibraryTables tables;
        tables.subscriptions =
            column("SELECT coalesce(sync_id, 'local ' || feed_url) FROM subscriptions ORDER BY 1");
        tables.queue = column("SELECT " + episode_key +
                              "JOIN queue_entries q ON q.episode_id = e.id ORDER BY q.position");
        tables.played = column("SELECT " + episode_key + "WHERE e.played = 1 ORDER BY 1");
        tables.positions = column(
            "SELECT s.sync_id || ' ' || e.publisher_id, c.session_id, c.position_ms, c.speed "
            "FROM playback_checkpoints c JOIN episodes e ON e.id = c.episode_id "
            "JOIN subscriptions s ON s.id = e.subscription_id ORDER BY 1");
        tables.settings = column(
            "SELECT s.sync_id, ss.playback_speed, ss.skip_intro_seconds, ss.skip_outro_seconds, "
            "ss.next_episode_mode, ss.pinned, ss.sort_oldest_first, ss.episode_limit "
            "FROM subscription_settings ss JOIN subscriptions s ON s.id = ss.subscription_id "
            "WHERE coalesce(ss.playback_speed, ss.skip_intro_seconds, ss.skip_outro_seconds, "
            "ss.next_episode_mode, ss.pinned, ss.sort_oldest_first, ss.episode_limit) IS NOT NULL "
            "ORDER BY 1");
        tables.current = column(
            "SELECT s.sync_id || ' ' || e.publisher_id || ' ' || e.current FROM episodes e "
            "JOIN subscriptions s ON s.id = e.subscription_id ORDER BY 1");
        return tables;
    }

  private:
    std::string device_;
    const FeedCatalogue& catalogue_;
};

// Random local changes of every replicated kind on one peer.
class LocalChanges {
  public:
    LocalChanges(const FeedCatalogue& catalogue, unsigned seed)
        : feeds_(catalogue.feeds()), catalogue_(catalogue), random_(seed) {}

    std::uint32_t pick(std::uint32_t bound) {
        return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(random_);
    }
    std::mt19937& random() { return random_; }

    void change(SyncPeer& peer) {
        const std::string& feed = feeds_[pick(static_cast<std::uint32_t>(feeds_.size()))];
        const auto subscription = peer.subscription(feed);
        Store& store = peer.store();
        if (!subscription) {
            // A show is subscribed by importing its feed, as adding it in the application does.
            if (pick(3) == 0) must(store.import_feed(feed, catalogue_.document_of(feed)));
            return;
        }
        const auto& items = catalogue_.document_of(feed).episodes;
        const std::string episode =
            *peer.episode(feed, items[pick(static_cast<std::uint32_t>(items.size()))].publisher_id);
        switch (pick(12)) {
            case 0:
                if (pick(3) == 0) must(store.unsubscribe(*subscription));
                break;
            case 1:
                must(store.set_played(episode, pick(2) == 0));
                break;
            case 2:
            case 3:
                must(store.save_checkpoint(episode, "session-" + std::to_string(pick(3)),
                                           1000 * (1 + pick(600)), 1.0 + 0.25 * pick(4)));
                break;
            case 4:
            case 5:
                must(store.enqueue(episode));
                break;
            case 6: {
                const auto queued = must(store.queue_ids());
                if (!queued.empty())
                    must(store.reorder_queue(queued[pick(queued.size())], pick(6)));
                break;
            }
            case 7:
                must(store.remove_from_queue(episode));
                break;
            case 8:
                must(store.advance_queue(episode));
                break;
            case 9:
                must(store.toggle_saved(episode));
                break;
            case 10: {
                ShowSettings settings = must(store.show_settings(*subscription));
                switch (pick(4)) {
                    case 0:
                        settings.playback_speed = 1.0 + 0.5 * pick(3);
                        break;
                    case 1:
                        settings.skip_intro_seconds = 10 * pick(4);
                        break;
                    case 2:
                        settings.pinned = pick(2) == 0;
                        break;
                    default:
                        settings.episode_limit = std::nullopt;
                        settings.playback_speed = std::nullopt;
                        break;
                }
                must(store.set_show_settings(*subscription, settings));
                break;
            }
            default:
                must(store.set_episode_current(episode, pick(2) == 0));
                break;
        }
    }

  private:
    std::vector<std::string> feeds_;
    const FeedCatalogue& catalogue_;
    std::mt19937 random_;
};

// The peers and the log of every operation sent, in the order it reached the "server". A peer's
// cursor is the number of log entries it has pulled.
class SyncExchange {
  public:
    explicit SyncExchange(const FeedCatalogue& catalogue) : catalogue_(catalogue) {}

    SyncPeer& add_peer(const std::string& device, bool enrolled = true) {
        return *peers_.emplace_back(std::make_unique<SyncPeer>(device, catalogue_, enrolled));
    }
    SyncPeer& peer(std::size_t index) { return *peers_.at(index); }
    std::size_t size() const { return peers_.size(); }
    const std::vector<sync::Op>& log() const { return log_; }

    // The peer sends its outbox; operations the log holds already are not logged again.
    void push(SyncPeer& peer) {
        for (sync::Op& op : peer.send()) {
            if (logged_.insert(op.dot()).second) log_.push_back(std::move(op));
        }
    }

    // The peer pulls what it has not pulled yet, in pages of `page_size` operations.
    void pull(SyncPeer& peer, std::size_t page_size = 50) {
        auto cursor = static_cast<std::size_t>(must(peer.store().sync_cursor()));
        while (cursor < log_.size()) {
            const std::size_t end = std::min(log_.size(), cursor + page_size);
            peer.receive({log_.begin() + static_cast<std::ptrdiff_t>(cursor),
                          log_.begin() + static_cast<std::ptrdiff_t>(end)},
                         end);
            cursor = end;
        }
    }

    // One sync pass of the peer: backfills, push, pull, then the shows that arrived by sync.
    void sync(SyncPeer& peer) {
        peer.backfill();
        push(peer);
        pull(peer);
        peer.fetch_shows();
    }

    // Passes of every peer until a round sends nothing and leaves nothing to send (importing a
    // show that arrived by sync records its subscribe), so that every peer has pulled everything.
    void settle() {
        for (int round = 0; round < 20; ++round) {
            const std::size_t before = log_.size();
            for (auto& peer : peers_)
                sync(*peer);
            const bool unsent = std::any_of(peers_.begin(), peers_.end(), [](const auto& peer) {
                return must(peer->store().pending_operation_count()) > 0;
            });
            if (log_.size() == before && !unsent) return;
        }
        ADD_FAILURE() << "the peers did not settle in 20 rounds";
    }

  private:
    const FeedCatalogue& catalogue_;
    std::vector<std::unique_ptr<SyncPeer>> peers_;
    std::vector<sync::Op> log_;
    std::set<sync::Dot> logged_;
};

}  // namespace quillora::core::testing
