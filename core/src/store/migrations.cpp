#include "store/migrations.hpp"

#include <array>
#include <cassert>

#include "quillora/core/store/schema.hpp"
#include "store/backfills.hpp"

namespace quillora::core {
namespace {

// Timestamp columns default to the current UTC time with milliseconds and a trailing "Z".
const std::array<Migration, schema::kCurrentVersion> kMigrations = {{
    // 1: shows, episodes, the queue, saved episodes, listening positions and downloads.
    {R"sql(
CREATE TABLE subscriptions (
    id TEXT PRIMARY KEY,
    feed_url TEXT NOT NULL UNIQUE,
    title TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE TABLE episodes (
    id TEXT PRIMARY KEY,
    subscription_id TEXT NOT NULL REFERENCES subscriptions(id),
    publisher_id TEXT NOT NULL,
    title TEXT NOT NULL,
    enclosure_url TEXT NOT NULL,
    duration_ms INTEGER CHECK (duration_ms >= 0),
    published_at TEXT,
    show_notes TEXT NOT NULL DEFAULT '',
    played INTEGER NOT NULL DEFAULT 0 CHECK (played IN (0, 1)),
    UNIQUE (subscription_id, publisher_id)
);
CREATE TABLE queue_entries (
    id TEXT PRIMARY KEY,
    episode_id TEXT NOT NULL UNIQUE REFERENCES episodes(id),
    position INTEGER NOT NULL CHECK (position >= 0)
);
CREATE TABLE saved_episodes (
    episode_id TEXT PRIMARY KEY REFERENCES episodes(id),
    saved_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE TABLE playback_checkpoints (
    episode_id TEXT PRIMARY KEY REFERENCES episodes(id),
    session_id TEXT NOT NULL,
    position_ms INTEGER NOT NULL CHECK (position_ms >= 0),
    speed REAL NOT NULL DEFAULT 1.0 CHECK (speed BETWEEN 0.5 AND 3.0),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE TABLE downloads (
    episode_id TEXT PRIMARY KEY REFERENCES episodes(id),
    status TEXT NOT NULL CHECK (status IN ('pending', 'downloading', 'ready', 'failed')),
    local_path TEXT,
    error TEXT,
    CHECK (status != 'ready' OR local_path IS NOT NULL)
);
CREATE INDEX episodes_by_date ON episodes(published_at DESC);
CREATE INDEX queue_by_position ON queue_entries(position);
)sql",
     nullptr},

    // 2: global settings.
    {R"sql(
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql",
     nullptr},

    // 3: feed refresh outcomes, interrupted downloads and file deletions still due.
    {R"sql(
CREATE TABLE feed_refresh_state (
    subscription_id TEXT PRIMARY KEY REFERENCES subscriptions(id),
    last_attempt_at TEXT,
    last_success_at TEXT,
    error TEXT
);
CREATE TABLE download_partials (
    episode_id TEXT PRIMARY KEY REFERENCES episodes(id),
    part_path TEXT NOT NULL,
    metadata_path TEXT NOT NULL,
    lock_path TEXT NOT NULL
);
CREATE TABLE pending_file_deletions (path TEXT PRIMARY KEY);
)sql",
     nullptr},

    // 4: artwork addresses and the artwork cache.
    {R"sql(
ALTER TABLE subscriptions ADD COLUMN artwork_url TEXT;
ALTER TABLE episodes ADD COLUMN artwork_url TEXT;
CREATE TABLE artwork_cache (
    url TEXT PRIMARY KEY,
    path TEXT NOT NULL UNIQUE
);
-- Artwork cache pruning asks whether any row still names an address.
CREATE INDEX subscriptions_artwork_url ON subscriptions (artwork_url) WHERE artwork_url IS NOT NULL;
CREATE INDEX episodes_artwork_url ON episodes (artwork_url) WHERE artwork_url IS NOT NULL;
)sql",
     nullptr},

    // 5: one-paragraph summaries of the show notes.
    {R"sql(
ALTER TABLE episodes ADD COLUMN summary TEXT NOT NULL DEFAULT '';
)sql",
     &summary::backfill},

    // 6: per-show settings.
    {R"sql(
CREATE TABLE subscription_settings (
    subscription_id TEXT PRIMARY KEY REFERENCES subscriptions(id) ON DELETE CASCADE,
    playback_speed REAL CHECK (playback_speed IS NULL OR playback_speed BETWEEN 0.5 AND 3.0),
    skip_intro_seconds INTEGER CHECK (skip_intro_seconds IS NULL OR skip_intro_seconds BETWEEN 0 AND 600),
    skip_outro_seconds INTEGER CHECK (skip_outro_seconds IS NULL OR skip_outro_seconds BETWEEN 0 AND 600),
    next_episode_mode TEXT CHECK (next_episode_mode IS NULL OR next_episode_mode IN ('queue', 'same_podcast')),
    follow INTEGER CHECK (follow IS NULL OR follow IN (0, 1)),
    pinned INTEGER CHECK (pinned IS NULL OR pinned IN (0, 1)),
    sort_oldest_first INTEGER CHECK (sort_oldest_first IS NULL OR sort_oldest_first IN (0, 1)),
    episode_limit INTEGER CHECK (episode_limit IS NULL OR episode_limit BETWEEN 1 AND 50)
);
-- The per-show episode limit counts the unplayed episodes of a show newer than a given one.
CREATE INDEX episodes_unplayed_by_show ON episodes (subscription_id, COALESCE(published_at, '')) WHERE played = 0;
)sql",
     nullptr},

    // 7: plain text of the show notes, for search and chapter detection.
    {R"sql(
ALTER TABLE episodes ADD COLUMN notes_text TEXT NOT NULL DEFAULT '';
)sql",
     &summary::backfill_notes_text},

    // 8: show description and author; filled by the next feed refresh (no network here).
    {R"sql(
ALTER TABLE subscriptions ADD COLUMN description TEXT NOT NULL DEFAULT '';
ALTER TABLE subscriptions ADD COLUMN author TEXT NOT NULL DEFAULT '';
)sql",
     nullptr},

    // 9: HTTP validators of the last feed response.
    {R"sql(
ALTER TABLE feed_refresh_state ADD COLUMN etag TEXT;
ALTER TABLE feed_refresh_state ADD COLUMN last_modified TEXT;
)sql",
     nullptr},

    // 10: sync identities of shows and episodes, unique once assigned, and former feed
    // addresses of shows.
    {R"sql(
ALTER TABLE subscriptions ADD COLUMN sync_id TEXT;
ALTER TABLE episodes ADD COLUMN sync_id TEXT;
CREATE UNIQUE INDEX subscriptions_sync_id_unique ON subscriptions (sync_id) WHERE sync_id IS NOT NULL;
CREATE UNIQUE INDEX episodes_sync_id_unique ON episodes (sync_id) WHERE sync_id IS NOT NULL;
CREATE TABLE subscription_aliases (
    subscription_id TEXT NOT NULL REFERENCES subscriptions(id),
    feed_url TEXT NOT NULL,
    recorded_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (subscription_id, feed_url)
);
)sql",
     &identity::backfill},

    // 11: current and archived episodes.
    {R"sql(
ALTER TABLE episodes ADD COLUMN current INTEGER NOT NULL DEFAULT 1 CHECK (current IN (0, 1));
)sql",
     &backfill_episode_current},

    // 12: chapter and transcript links and their cached documents.
    {R"sql(
CREATE TABLE episode_chapter_links (
    episode_id TEXT PRIMARY KEY REFERENCES episodes(id) ON DELETE CASCADE,
    url TEXT NOT NULL
);
CREATE TABLE episode_chapters (
    episode_id TEXT NOT NULL REFERENCES episodes(id) ON DELETE CASCADE,
    source TEXT NOT NULL CHECK (source IN ('feed', 'file')),
    origin TEXT NOT NULL,
    chapters_json TEXT,
    error TEXT,
    stored_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (episode_id, source)
);
CREATE TABLE episode_transcript_links (
    episode_id TEXT NOT NULL REFERENCES episodes(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    url TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    language TEXT,
    rel TEXT,
    show_language TEXT,
    PRIMARY KEY (episode_id, position)
);
CREATE TABLE episode_transcripts (
    episode_id TEXT NOT NULL REFERENCES episodes(id) ON DELETE CASCADE,
    url TEXT NOT NULL,
    transcript_json TEXT,
    error TEXT,
    fetched_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (episode_id, url)
);
-- Every show's next refresh is a full fetch, so that the new links are read.
UPDATE feed_refresh_state SET etag = NULL, last_modified = NULL;
)sql",
     nullptr},

    // 13: the local side of sync: bookkeeping, the operation outbox, operations waiting for their
    // predecessors, and the sync entry of each queue row.
    {R"sql(
CREATE TABLE sync_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE sync_outbox (
    seq INTEGER PRIMARY KEY,
    op_id TEXT NOT NULL,
    op_json TEXT NOT NULL
);
CREATE TABLE sync_pending (
    device TEXT NOT NULL,
    seq INTEGER NOT NULL,
    op_json TEXT NOT NULL,
    PRIMARY KEY (device, seq)
);
ALTER TABLE queue_entries ADD COLUMN sync_entry TEXT;
)sql",
     nullptr},

    // 14: per-show audio switches.
    {R"sql(
ALTER TABLE subscription_settings ADD COLUMN level_speech INTEGER CHECK (level_speech IS NULL OR level_speech IN (0, 1));
ALTER TABLE subscription_settings ADD COLUMN shorten_pauses INTEGER CHECK (shorten_pauses IS NULL OR shorten_pauses IN (0, 1));
)sql",
     nullptr},

    // 15: durations measured from the audio file, kept apart from the feed's.
    {R"sql(
ALTER TABLE episodes ADD COLUMN measured_duration_ms INTEGER CHECK(measured_duration_ms > 0);
)sql",
     nullptr},

    // 16: other devices' operations merged into the sync state and not yet folded into its stored
    // row, each after this device's operation `after_seq` (core/src/outbox/state_store.cpp).
    {R"sql(
CREATE TABLE sync_state_tail (
    id INTEGER PRIMARY KEY,
    after_seq INTEGER NOT NULL,
    op_json TEXT NOT NULL
);
)sql",
     nullptr},

    // 17: the per-show state of every episode in one small index, so that the unplayed counts
    // and newest dates of the show list, read again after every import, leave the rows alone.
    {R"sql(
CREATE INDEX episodes_state_by_show ON episodes (subscription_id, played, current, published_at);
)sql",
     nullptr},

    // 18: artwork addresses whose download failed, so that each is asked for again only once its
    // back-off has run out: the failures in a row, the time it may be asked for again, and why
    // the last one failed.
    {R"sql(
CREATE TABLE artwork_failures (
    url TEXT PRIMARY KEY,
    failures INTEGER NOT NULL CHECK (failures >= 1),
    retry_at TEXT NOT NULL,
    error TEXT NOT NULL
);
)sql",
     nullptr},

    // 19: each waiting pulled operation names the first operation it waits for, so that a merged
    // operation finds the rows that wait for it without a page reading every row. Rows stored
    // before name nothing and are looked at once by the next page.
    {R"sql(
ALTER TABLE sync_pending ADD COLUMN awaits_device TEXT;
ALTER TABLE sync_pending ADD COLUMN awaits_seq INTEGER;
CREATE INDEX sync_pending_by_awaited ON sync_pending (awaits_device, awaits_seq);
)sql",
     nullptr},

    // 20: the digest of the feed body last imported, so that a refresh that is sent the same body
    // again skips reading it. It stands beside the validators: a later migration that needs every
    // feed read again clears it with them (body_digest = NULL).
    {R"sql(
ALTER TABLE feed_refresh_state ADD COLUMN body_digest TEXT;
)sql",
     nullptr},

    // 21: a count of the writes of each show's episode rows as an import reads them (which rows
    // the show has, their ids and identities, their feed-given values, their links): every
    // transaction that writes them counts it up, so that an import that read the rows before it
    // took the write lock can tell under it that nobody wrote them since, without reading them
    // again.
    {R"sql(
ALTER TABLE feed_refresh_state ADD COLUMN rows_version INTEGER NOT NULL DEFAULT 0;
)sql",
     nullptr},
}};

}  // namespace

const Migration& migration(int number) {
    assert(number >= 1 && number <= schema::kCurrentVersion);
    return kMigrations[static_cast<size_t>(number - 1)];
}

namespace schema {

std::string_view migration_sql(int number) {
    return migration(number).sql;
}

}  // namespace schema
}  // namespace quillora::core
