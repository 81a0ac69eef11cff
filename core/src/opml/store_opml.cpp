// Importing and exporting the library's subscriptions as OPML.

#include <string>
#include <unordered_set>
#include <vector>

#include "quillora/core/opml/opml.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/feed/identity.hpp"

namespace quillora::core {

namespace {

// The shows a library already has, by feed address and by show identity: an address that
// differs from a subscribed one only where identities ignore it (letter case of the host, a
// trailing "/") names a show the library has already.
class SubscribedShows {
  public:
    explicit SubscribedShows(const std::vector<SubscriptionSummary>& subscriptions) {
        for (const auto& subscription : subscriptions)
            add(subscription.feed_url);
    }

    bool contains(const std::string& feed_url) const {
        if (addresses_.contains(feed_url)) return true;
        const auto identity = feed::identity::normalize_feed_url(feed_url);
        return identity && identities_.contains(*identity);
    }

    void add(const std::string& feed_url) {
        addresses_.insert(feed_url);
        if (auto identity = feed::identity::normalize_feed_url(feed_url)) {
            identities_.insert(std::move(identity).value());
        }
    }

  private:
    std::unordered_set<std::string> addresses_;
    std::unordered_set<std::string> identities_;
};

}  // namespace

Result<std::string> Store::export_opml() {
    QUILLORA_TRY(const auto subscriptions, list_subscriptions(SubscriptionOrder::Title));
    std::vector<opml::OpmlFeed> feeds;
    feeds.reserve(subscriptions.size());
    for (const auto& subscription : subscriptions) {
        feeds.push_back({subscription.title, subscription.feed_url, std::nullopt, std::nullopt});
    }
    std::string text = opml::export_(feeds);
    // A file that the import would refuse is not written.
    if (text.size() > opml::max_document_bytes) {
        return Error::format("OPML export exceeds {}, more than an import reads",
                             opml::max_document_size);
    }
    return text;
}

Result<opml::OpmlImport> Store::import_opml(std::string_view text) {
    QUILLORA_TRY(const opml::OpmlDocument document, opml::parse(text));
    QUILLORA_TRY(const auto subscriptions, list_subscriptions(SubscriptionOrder::Title));
    SubscribedShows subscribed(subscriptions);
    opml::OpmlImport counts{
        .added = 0,
        .already_subscribed = document.duplicates,
        .skipped = document.skipped - document.duplicates,
    };
    // Each subscription is its own transaction: what was added before a failure stays added.
    for (const auto& feed : document.feeds) {
        if (subscribed.contains(feed.feed_url)) {
            ++counts.already_subscribed;
            continue;
        }
        QUILLORA_CHECK(subscribe(feed.feed_url, feed.title));
        ++counts.added;
        subscribed.add(feed.feed_url);
    }
    return counts;
}

}  // namespace quillora::core
