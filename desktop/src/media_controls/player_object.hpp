#pragma once

// The object at /org/mpris/MediaPlayer2: answers the MPRIS interfaces and the properties
// interface, turns the requests that arrive into media commands, and publishes the Now Playing
// records that the "now-playing" thread posts. Qt delivers its messages on the thread the object
// lives in, the main thread, where publishing happens too, so it needs no lock of its own.

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>
#include <QVariantMap>
#include <optional>
#include <string>

#include "quillora/base/channel.hpp"
#include "quillora/player/media_command.hpp"
#include "quillora/player/now_playing.hpp"

namespace quillora::desktop::mpris {

// The track id of an episode: an object path under /org/quillora/episode/ that spells the id in
// letters, digits and "_xx" escapes.
QString track_path(const std::string& episode_id);

class PlayerObject final : public QDBusVirtualObject {
  public:
    PlayerObject(QDBusConnection connection, base::Sender<player::MediaCommand> commands);

    // Makes `record` what the controls show and signals what changed.
    void publish(const player::NowPlaying& record);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

  private:
    struct Shown {
        player::NowPlaying record;
        player::mpris::Clock::time_point at;
        player::mpris::NowPlayingInfo info;
        QString track;           // empty when no track is shown
        QVariantMap properties;  // the Player properties that change with the record
    };
    Shown shown(const player::NowPlaying& record, player::mpris::Clock::time_point at);

    // The position of the shown track now, in microseconds.
    qlonglong position_us(player::mpris::Clock::time_point now) const;
    std::optional<QVariant> property(const QString& interface, const QString& name) const;
    QVariantMap properties(const QString& interface) const;

    void handle_player_call(const QDBusMessage& message);
    void handle_properties_call(const QDBusMessage& message);
    void set_rate(const QDBusMessage& message, const QVariant& value);
    // Sends the command; answers the call with success or, when the root view no longer takes
    // commands, with an error.
    void send(const QDBusMessage& message, player::MediaCommand command);
    void reply(const QDBusMessage& message, const QVariant& value = {});
    void fail(const QDBusMessage& message, const QString& name, const QString& text);

    // The artwork file as a file URL when its image can be read; one entry of cache, kept only
    // for a file that reads.
    std::optional<QString> artwork_url(const std::string& path);

    QDBusConnection connection_;
    base::Sender<player::MediaCommand> commands_;
    Shown shown_;
    std::optional<std::pair<std::string, QString>> artwork_cache_;
};

}  // namespace quillora::desktop::mpris
