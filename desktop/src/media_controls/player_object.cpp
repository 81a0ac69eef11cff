// The MPRIS player object: its properties, its methods and the signals of a publish. Every
// request comes from another program on the bus, so each is checked (signature, types, track id,
// range) before it becomes a media command; what does not pass is refused or ignored as MPRIS
// says, never handed on.

#include "player_object.hpp"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QImageReader>
#include <QStringList>
#include <QUrl>
#include <cmath>
#include <limits>

#include "quillora/desktop/media_controls.hpp"

namespace quillora::desktop::mpris {

namespace {

using player::MediaCommand;
using player::NowPlayingState;
using Clock = player::mpris::Clock;

// Two flows meet in one snapshot, shown_. Now Playing records enter through publish, which builds
// the next snapshot, compares it with the last and signals the difference. Bus calls enter through
// handleMessage, which routes them by interface to the properties or the player handler; both read
// the same snapshot to answer or to decide whether a command applies. Commands leave through send
// without touching the snapshot, so their effect becomes visible only when a later record is
// published. Position is not stored but projected from the snapshot's record and time at each
// reading.
const QString kRootInterface = QStringLiteral("org.mpris.MediaPlayer2");
const QString kPlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// Callers tell failures apart by these D-Bus error names; the text sent along with them is for
// people.
const QString kInvalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");
const QString kUnknownInterface = QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface");
const QString kUnknownProperty = QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty");
const QString kReadOnly = QStringLiteral("org.freedesktop.DBus.Error.PropertyReadOnly");
const QString kNotSupported = QStringLiteral("org.freedesktop.DBus.Error.NotSupported");
const QString kFailed = QStringLiteral("org.freedesktop.DBus.Error.Failed");

// These are only the limits advertised to controllers. set_rate clamps with player::clamp_rate
// instead, so a change here has to agree with that function.
constexpr double kMinimumRate = 0.5;
constexpr double kMaximumRate = 3.0;

// Kept in step by hand with root_properties, fixed_player_properties, the map built in shown and
// the member names compared in handle_player_call. Rate is the one property marked readwrite,
// matching the single case that a Set accepts.
const char* const kIntrospection = R"(<interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek">
      <arg name="Offset" type="x" direction="in"/>
    </method>
    <method name="SetPosition">
      <arg name="TrackId" type="o" direction="in"/>
      <arg name="Position" type="x" direction="in"/>
    </method>
    <method name="OpenUri">
      <arg name="Uri" type="s" direction="in"/>
    </method>
    <signal name="Seeked">
      <arg name="Position" type="x"/>
    </signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="read"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
)";

// Milliseconds as MPRIS microseconds, saturating at the largest it can carry.
qlonglong microseconds(std::uint64_t ms) {
    // The cap is applied before the multiplication, so the product cannot overflow: 1500 ms gives
    // 1500000, and anything above 9223372036854775 ms gives 9223372036854775000.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<qlonglong>::max() / 1000);
    return static_cast<qlonglong>(std::min(ms, kMax) * 1000);
}

// The root interface's properties: fixed for the life of the process.
QVariantMap root_properties() {
    return {
        {"CanQuit", false},
        {"CanRaise", false},
        {"HasTrackList", false},
        {"Identity", QStringLiteral("Quillora")},
        {"SupportedUriSchemes", QStringList()},
        {"SupportedMimeTypes", QStringList()},
    };
}

// The Player properties that never change. Volume is not the application's to set, so it stays
// at 1.0 and is read-only.
QVariantMap fixed_player_properties() {
    // CanGoPrevious is constant here, while CanGoNext follows the record and therefore lives in
    // the map that shown builds.
    return {
        {"Volume", 1.0},
        {"MinimumRate", kMinimumRate},
        {"MaximumRate", kMaximumRate},
        {"CanGoPrevious", true},
        {"CanPlay", true},
        {"CanPause", true},
        {"CanSeek", true},
        {"CanControl", true},
    };
}

}  // namespace

// Works on bytes, not characters, because an object path element may hold only ASCII letters,
// digits and underscores. The underscore is escaped too, so different ids cannot give the same
// path: "a-b" ends in "a_2db" and "a_b" in "a_5fb".
QString track_path(const std::string& episode_id) {
    QString path = QStringLiteral("/org/quillora/episode/");
    // A path may not end in a slash, so an empty id still needs an element. A lone "_" cannot come
    // from any other id, since the loop follows each underscore it writes with two hex digits.
    if (episode_id.empty()) return path + '_';
    static const char kHex[] = "0123456789abcdef";
    for (const char c : episode_id) {
        // Where char is signed, a byte above 0x7f would be negative and the shift below would
        // index outside kHex. As unsigned, 0xc3 is written "_c3".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9')) {
            path += QChar(byte);
        } else {
            path += '_';
            path += QChar(kHex[byte >> 4]);
            path += QChar(kHex[byte & 0xf]);
        }
    }
    return path;
}

PlayerObject::PlayerObject(QDBusConnection connection, base::Sender<MediaCommand> commands)
    : connection_(std::move(connection)), commands_(std::move(commands)) {
    // Starts from a default record, so property reads have a snapshot to answer from before the
    // first publish, and that publish has something to compare against.
    shown_ = shown(player::NowPlaying{}, Clock::now());
}

// Builds a whole snapshot without touching shown_, which lets publish compare old and new. The
// record is kept beside the info made from it because position_us projects from the record and
// from the time `at`. Without a track, the track path and the metadata stay empty.
PlayerObject::Shown PlayerObject::shown(const player::NowPlaying& record, Clock::time_point at) {
    Shown next{record, at, player::mpris::info_of(record), {}, {}};
    QVariantMap metadata;
    if (const auto& track = next.info.track) {
        next.track = track_path(track->episode_id);
        metadata.insert("mpris:trackid", QVariant::fromValue(QDBusObjectPath(next.track)));
        metadata.insert("xesam:title", QString::fromStdString(track->title));
        // Unknown fields are left out of the metadata rather than sent as empty or zero, so a
        // controller does not take a missing length for a track of no length.
        if (track->artist) {
            metadata.insert("xesam:artist", QStringList{QString::fromStdString(*track->artist)});
        }
        if (track->duration_ms) metadata.insert("mpris:length", microseconds(*track->duration_ms));
        if (track->artwork_path) {
            if (auto url = artwork_url(*track->artwork_path)) metadata.insert("mpris:artUrl", *url);
        }
    }
    // The same four keys are present in each snapshot, which is what lets publish find changes by
    // walking the new map alone. Position is kept out because it moves all the time; listeners
    // extrapolate it and hear of jumps through Seeked.
    next.properties = {
        {"PlaybackStatus", QString::fromUtf8(player::state_text(next.info.state).data())},
        {"Rate", next.info.rate},
        {"Metadata", metadata},
        {"CanGoNext", next.info.has_next},
    };
    return next;
}

std::optional<QString> PlayerObject::artwork_url(const std::string& path) {
    // The key is the path as it was given, before any prefix is removed. A hit skips opening the
    // image, so a file that changes or vanishes under the same path keeps its cached URL until
    // another readable path replaces the entry.
    if (artwork_cache_ && artwork_cache_->first == path) return artwork_cache_->second;
    const std::string file = path.rfind("file://", 0) == 0 ? path.substr(7) : path;
    QImageReader reader(QString::fromStdString(file));
    if (!reader.canRead()) return std::nullopt;  // tried again on the next publish
    const QString url =
        QUrl::fromLocalFile(QString::fromStdString(file)).toString(QUrl::FullyEncoded);
    // emplace replaces the former entry, so switching between two covers opens the image at each
    // switch.
    artwork_cache_.emplace(path, url);
    return url;
}

void PlayerObject::publish(const player::NowPlaying& record) {
    // One reading of the clock serves the old and the new projection, so the time spent in this
    // method does not count as a jump.
    const Clock::time_point now = Clock::now();
    // Where listeners, extrapolating from the last publish, believe the track stands.
    const qlonglong expected_us = position_us(now);
    const QString previous_track = shown_.track;
    const QVariantMap previous = shown_.properties;
    // The expected position, the track and the properties have to be taken from shown_ before this
    // line replaces it. The signals below go out after it, so a controller that reads back on a
    // signal gets the new values.
    shown_ = shown(record, now);

    QVariantMap changed;
    for (auto it = shown_.properties.cbegin(); it != shown_.properties.cend(); ++it) {
        if (previous.value(it.key()) != it.value()) changed.insert(it.key(), it.value());
    }
    if (!changed.isEmpty()) {
        QDBusMessage signal = QDBusMessage::createSignal(QString::fromUtf8(kObjectPath),
                                                         kPropertiesInterface, "PropertiesChanged");
        // The empty list names properties that changed without their value being sent; there are
        // none, as each change carries its value. Metadata is compared and sent as one value, so a
        // new title alone resends the whole map.
        signal << kPlayerInterface << changed << QStringList();
        connection_.send(signal);
    }
    // A position that jumped within the same track is a seek.
    const qlonglong position = position_us(now);
    // Subtracts the smaller from the larger, so a jump in either direction counts. With 60000000
    // expected and 90000000 found the drift is 30000000, or 30 seconds.
    const qlonglong drift =
        position > expected_us ? position - expected_us : expected_us - position;
    // A change of track is excluded because its new position is no seek; the changed Metadata
    // already tells listeners about it. The tolerance keeps small differences between projection
    // and playback from being signalled as seeks.
    if (!shown_.track.isEmpty() && shown_.track == previous_track &&
        drift > microseconds(player::mpris::kPositionToleranceMs)) {
        QDBusMessage signal =
            QDBusMessage::createSignal(QString::fromUtf8(kObjectPath), kPlayerInterface, "Seeked");
        signal << position;
        connection_.send(signal);
    }
}

// Depends on shown_, so publish gets two different answers for the same `now` by calling it on
// either side of the replacement. A record that is not active has no position to project and gives
// 0.
qlonglong PlayerObject::position_us(Clock::time_point now) const {
    if (!player::is_active(shown_.record)) return 0;
    std::uint64_t ms = player::mpris::projected_position_ms(shown_.record, shown_.at, now);
    // The projection can run past the end when no new record has arrived: 61000 ms in a track of
    // 60000 ms is reported as 60000000 microseconds.
    if (const auto& duration = shown_.record.playback.duration_ms) ms = std::min(ms, *duration);
    return microseconds(ms);
}

// Nothing is returned both for an unknown name and for an unknown interface, whose map is empty.
// Callers that must answer these differently check the interface first.
std::optional<QVariant> PlayerObject::property(const QString& interface,
                                               const QString& name) const {
    const QVariantMap all = properties(interface);
    const auto found = all.find(name);
    if (found == all.end()) return std::nullopt;
    return *found;
}

QVariantMap PlayerObject::properties(const QString& interface) const {
    if (interface == kRootInterface) return root_properties();
    if (interface != kPlayerInterface) return {};
    QVariantMap all = fixed_player_properties();
    all.insert(shown_.properties);
    // Computed at each call, so a controller that polls sees the position advance between
    // publishes.
    all.insert("Position", position_us(Clock::now()));
    return all;
}

QString PlayerObject::introspect(const QString&) const {
    return QString::fromUtf8(kIntrospection);
}

// Returning true means the call has been dealt with here, including its answer; false hands it
// back to Qt. Each path that returns true must therefore reply or fail exactly once.
bool PlayerObject::handleMessage(const QDBusMessage& message, const QDBusConnection&) {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    const QString interface = message.interface();
    if (interface == kPropertiesInterface) {
        handle_properties_call(message);
        return true;
    }
    // D-Bus lets a caller leave out the interface. Raise and Quit are recognised here first, since
    // a call without an interface otherwise goes to the player handler, which would answer that
    // there is no such method.
    const bool root_member = message.member() == "Raise" || message.member() == "Quit";
    if (interface == kRootInterface || (interface.isEmpty() && root_member)) {
        if (!root_member) return false;
        // Neither is offered (CanRaise and CanQuit are false): they do nothing, as MPRIS says.
        reply(message);
        return true;
    }
    if (interface == kPlayerInterface || interface.isEmpty()) {
        handle_player_call(message);
        return true;
    }
    return false;  // Qt answers the standard interfaces and refuses the rest
}

void PlayerObject::handle_player_call(const QDBusMessage& message) {
    const QString member = message.member();
    const QString signature = message.signature();
    // For commands that need no look at the snapshot: checks that no arguments came, then sends.
    // Next is handled apart because it also depends on has_next.
    const auto plain = [&](MediaCommand command) {
        if (!signature.isEmpty()) {
            fail(message, kInvalidArgs, member + " takes no arguments");
            return;
        }
        send(message, std::move(command));
    };
    if (member == "Play") {
        plain({MediaCommand::Play{}});
    } else if (member == "Pause") {
        plain({MediaCommand::Pause{}});
    } else if (member == "PlayPause") {
        plain({MediaCommand::Toggle{}});
    } else if (member == "Stop") {
        plain({MediaCommand::Stop{}});
    } else if (member == "Previous") {
        plain({MediaCommand::Previous{}});
    } else if (member == "Next") {
        if (!signature.isEmpty()) return fail(message, kInvalidArgs, "Next takes no arguments");
        // With CanGoNext false the call has no effect.
        if (!shown_.info.has_next) return reply(message);
        send(message, {MediaCommand::Next{}});
    } else if (member == "Seek") {
        // The signature is compared before any argument is read, which guarantees that the index
        // exists and holds a 64-bit integer.
        if (signature != "x") return fail(message, kInvalidArgs, "Seek takes one offset (x)");
        // The offset is in microseconds and may be negative: -10000000 asks for ten seconds back.
        // It is passed on as received, without a check against the track's bounds.
        send(message, {MediaCommand::SeekBy{message.arguments().at(0).toLongLong()}});
    } else if (member == "SetPosition") {
        if (signature != "ox") {
            return fail(message, kInvalidArgs, "SetPosition takes a track id and a position (ox)");
        }
        const QString track = message.arguments().at(0).value<QDBusObjectPath>().path();
        const qlonglong position = message.arguments().at(1).toLongLong();
        // The track's end in microseconds; -1 when its length is unknown.
        const qlonglong end = shown_.info.track && shown_.info.track->duration_ms
                                  ? microseconds(*shown_.info.track->duration_ms)
                                  : -1;
        // A stale track id, a negative position or one beyond the track's end is ignored.
        if (shown_.track.isEmpty() || track != shown_.track || position < 0 ||
            (end >= 0 && position > end)) {
            return reply(message);
        }
        // The end itself is accepted: in a track of 60000 ms, 60000000 gets through and 60000001
        // does not. When the length is unknown there is no upper limit here.
        send(message, {MediaCommand::SetPosition{position}});
    } else if (member == "OpenUri") {
        fail(message, kNotSupported, "Quillora opens no addresses from the media controls");
    } else {
        fail(message, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
             "No method " + member + " in " + kPlayerInterface);
    }
}

void PlayerObject::handle_properties_call(const QDBusMessage& message) {
    const QString member = message.member();
    const QString signature = message.signature();
    const QList<QVariant> arguments = message.arguments();
    // Has already sent the error when it returns false, so the caller must just return; a second
    // answer to the same call would be wrong.
    const auto known_interface = [&](const QString& interface) {
        if (interface == kRootInterface || interface == kPlayerInterface) return true;
        fail(message, kUnknownInterface, "No interface " + interface);
        return false;
    };
    if (member == "GetAll" && signature == "s") {
        const QString interface = arguments.at(0).toString();
        // An empty name asks for the properties of every interface.
        if (interface.isEmpty()) {
            QVariantMap all = root_properties();
            all.insert(properties(kPlayerInterface));
            return reply(message, all);
        }
        if (known_interface(interface)) reply(message, properties(interface));
    } else if (member == "Get" && signature == "ss") {
        const QString interface = arguments.at(0).toString();
        const QString name = arguments.at(1).toString();
        if (!known_interface(interface)) return;
        const std::optional<QVariant> value = property(interface, name);
        if (!value) return fail(message, kUnknownProperty, "No property " + name);
        // Get is declared to return a variant, so the value is wrapped; without this the reply
        // would carry the bare type, such as "d" instead of "v".
        reply(message, QVariant::fromValue(QDBusVariant(*value)));
    } else if (member == "Set" && signature == "ssv") {
        const QString interface = arguments.at(0).toString();
        const QString name = arguments.at(1).toString();
        if (!known_interface(interface)) return;
        // Existence is checked before access, so an unknown name is reported as unknown and only a
        // real property as read-only.
        if (!property(interface, name))
            return fail(message, kUnknownProperty, "No property " + name);
        if (interface == kPlayerInterface && name == "Rate") {
            // A "v" argument arrives as a QDBusVariant, which is unwrapped so that set_rate can
            // check the type of the value inside.
            return set_rate(message, arguments.at(2).value<QDBusVariant>().variant());
        }
        fail(message, kReadOnly, "Property " + name + " is read-only");
    } else {
        fail(message, kInvalidArgs,
             "No method " + member + " with signature \"" + signature + "\" in " +
                 kPropertiesInterface);
    }
}

void PlayerObject::set_rate(const QDBusMessage& message, const QVariant& value) {
    if (value.metaType().id() != QMetaType::Double) {
        return fail(message, kInvalidArgs, "Rate is a double");
    }
    const double rate = value.toDouble();
    // Must come before the comparison and the clamp, since NaN compares unequal to everything and
    // has no place in a range. The caller still gets a success reply.
    if (!std::isfinite(rate)) return reply(message);  // not a rate: ignored
    // A rate of 0 asks for a pause; any other is brought into MinimumRate..MaximumRate.
    if (rate == 0.0) return send(message, {MediaCommand::Pause{}});
    send(message, {MediaCommand::SetSpeed{player::clamp_rate(rate)}});
}

// Success means that the command was accepted by the channel, not that playback has already
// changed.
void PlayerObject::send(const QDBusMessage& message, MediaCommand command) {
    if (!commands_.send(std::move(command))) {
        return fail(message, kFailed, "Quillora takes no media commands now");
    }
    reply(message);
}

void PlayerObject::reply(const QDBusMessage& message, const QVariant& value) {
    // A caller may mark its message as wanting no reply; nothing is sent then, here or in fail.
    if (!message.isReplyRequired()) return;
    // An invalid QVariant, the default argument, stands for a method that returns nothing. An
    // empty map is still a valid value and is sent.
    connection_.send(value.isValid() ? message.createReply(value) : message.createReply());
}

void PlayerObject::fail(const QDBusMessage& message, const QString& name, const QString& text) {
    if (!message.isReplyRequired()) return;
    connection_.send(message.createErrorReply(name, text));
}

}  // namespace quillora::desktop::mpris
