// The media controls on a bus of the test's own, driven by a real client (playerctl) and by
// direct D-Bus calls for what playerctl cannot send.

#include "quillora/desktop/media_controls.hpp"

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QImage>
#include <QObject>
#include <QUrl>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "quillora/base/testing/helpers.hpp"
#include "quillora/ui/window.hpp"
#include "session_bus.hpp"

namespace quillora::desktop {
namespace {

using namespace std::chrono_literals;
using player::MediaCommand;
using player::NowPlaying;
using testing::pump_for;
using testing::pump_until;
using C = MediaCommand;

// The path is taken from the service's own header, but the interface names are spelled out here as
// a client would write them, so a wrong name in the service makes the calls of these tests fail.
const QString kPath = QString::fromUtf8(mpris::kObjectPath);
const QString kPlayer = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// Episode "ep-1" paused at 10 s of 60 s.
NowPlaying paused_episode() {
    // The record counts in milliseconds while the bus counts in microseconds, so the 60000 here is
    // read back as 60000000. The paused flag is left at its default, which the tests rely on when
    // they wait for "Paused"; a test that wants playback sets it to false.
    NowPlaying record;
    record.playback.episode_id = "ep-1";
    record.playback.title = "Episode one";
    record.playback.duration_ms = 60000;
    record.playback.position_ms = 10000;
    record.show_title = "The Show";
    record.has_next = true;
    return record;
}

// A bus, the shared record and the media-command channel of one test.
struct Rig {
    // The bus member is already constructed when this body runs, so its address can be read here.
    // The checks are EXPECT and not ASSERT because a constructor cannot return early the way
    // ASSERT does.
    Rig() {
        ui::ensure_application();
        auto [sender, receiver] = base::channel<MediaCommand>();
        // The two ends of the channel come as a pair, so they are moved into optionals once they
        // exist. The optional also lets a test drop the receiver to close the channel.
        commands.emplace(std::move(sender));
        received.emplace(std::move(receiver));
        EXPECT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
        client = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "client");
        EXPECT_TRUE(client.isConnected());
    }
    ~Rig() {
        // Qt closes a named connection only when the last QDBusConnection that refers to it is
        // gone, so the member lets go first. The name "client" must be free again afterwards, or
        // the next Rig would be handed this connection, to a bus that has ended.
        client = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus("client");
    }

    // Gives null after recording a failure, so callers check the pointer with ASSERT_NE before
    // they go on. It may be called more than once; the services then share one record and one
    // command channel.
    std::unique_ptr<mpris::Service> start() {
        auto service = mpris::Service::start(*commands, record, options());
        if (!service) {
            ADD_FAILURE() << service.error().to_string();
            return nullptr;
        }
        return std::move(*service);
    }
    mpris::Options options() const { return {bus.address(), 20ms}; }

    // The call's reply, once the controls have answered it.
    QDBusMessage call(const QDBusMessage& message) {
        // The call is asynchronous and the event loop is pumped while it waits, so work the
        // service has on this thread can go on; a blocking call would hold it up. If the wait runs
        // out, the expectation fails and the reply is a message of type InvalidMessage.
        QDBusPendingCall pending = client.asyncCall(message);
        EXPECT_TRUE(pump_until([&] { return pending.isFinished(); }));
        return pending.reply();
    }
    QDBusMessage call(const QString& interface, const QString& member, QList<QVariant> arguments,
                      const QString& service = QString::fromUtf8(mpris::kBusName)) {
        QDBusMessage message = QDBusMessage::createMethodCall(service, kPath, interface, member);
        message.setArguments(arguments);
        return call(message);
    }
    QVariant get(const QString& name) {
        const QDBusMessage reply = call(kProperties, "Get", {kPlayer, name});
        // An error reply gives an invalid variant, so a pump_until that compares a property with a
        // text simply tries again until the service is up and has published.
        if (reply.type() != QDBusMessage::ReplyMessage) return {};
        // Properties.Get wraps its value in a D-Bus variant, which is why the value is unpacked
        // twice.
        return reply.arguments().at(0).value<QDBusVariant>().variant();
    }
    // Every command queued so far.
    std::vector<MediaCommand> taken() {
        // This does not wait for commands. Tests call it after the reply has come, so they also
        // require that a command is queued before its call is answered. It empties the queue,
        // which lets the next step start from nothing.
        std::vector<MediaCommand> all;
        while (auto command = received->try_recv())
            all.push_back(*command);
        return all;
    }
    testing::ProgramRun playerctl(QStringList arguments) {
        // playerctl names a player by what follows "org.mpris.MediaPlayer2." in its bus name.
        arguments.prepend("--player=quillora");
        return testing::run_on_bus(bus, QUILLORA_PLAYERCTL, arguments);
    }

    // The bus is declared first so that it is destroyed last, after the client and the channel
    // ends. Tests create their services after the Rig for the same reason: a service must be gone
    // before its bus is.
    testing::SessionBus bus;
    std::shared_ptr<player::SharedNowPlaying> record = std::make_shared<player::SharedNowPlaying>();
    std::optional<base::Sender<MediaCommand>> commands;
    std::optional<base::Receiver<MediaCommand>> received;
    // QDBusConnection has no default constructor, so the member needs a name here; the constructor
    // body then assigns the real connection.
    QDBusConnection client{QString()};
};

// A D-Bus map as a map, whether Qt has unpacked it yet or not.
QVariantMap as_map(const QVariant& value) {
    // Qt leaves a map nested in a variant packed as a QDBusArgument. Calling toMap() on that would
    // give an empty map, and a check that the metadata is empty would then pass whatever was sent.
    if (value.canConvert<QDBusArgument>()) return qdbus_cast<QVariantMap>(value);
    return value.toMap();
}

// Collects the player's PropertiesChanged and Seeked signals.
class Listener : public QObject {
    Q_OBJECT

  public:
    // Subscribing by the well-known name works before anyone owns it, so a listener can be made
    // ahead of the service and misses none of its signals. The slot signatures must match the
    // signals' D-Bus types, or connect() fails.
    explicit Listener(QDBusConnection& client) {
        const QString service = QString::fromUtf8(mpris::kBusName);
        EXPECT_TRUE(client.connect(service, kPath, kProperties, "PropertiesChanged", this,
                                   SLOT(properties_changed(QString, QVariantMap, QStringList))));
        EXPECT_TRUE(
            client.connect(service, kPath, kPlayer, "Seeked", this, SLOT(seeked(qlonglong))));
    }

    // Waits for the next change signal.
    QVariantMap next_change() {
        // Signals are taken in the order they came, one per call. After a wait that ran out, the
        // empty map lets the caller's lookups fail as ordinary expectations instead of reading
        // from an empty vector.
        EXPECT_TRUE(pump_until([&] { return !changes.empty(); }));
        if (changes.empty()) return {};
        QVariantMap change = changes.front();
        changes.erase(changes.begin());
        return change;
    }

    // Changes are used up by next_change(), so an empty vector means that no signal is left
    // unexamined. Seeks are only appended.
    std::vector<QVariantMap> changes;
    std::vector<qlonglong> seeks;

  public slots:
    void properties_changed(const QString& interface, const QVariantMap& changed,
                            const QStringList&) {
        EXPECT_EQ(interface, kPlayer);
        changes.push_back(changed);
    }
    void seeked(qlonglong position) { seeks.push_back(position); }
};

// How many threads of this process are named "now-playing".
int now_playing_threads() {
    // The count covers the whole process, so a service still alive anywhere in it is counted too.
    return static_cast<int>(base::testing::threads_named("now-playing"));
}

TEST(MediaControls, WithoutABusPlaybackGoesOnWithoutThem) {
    ui::ensure_application();
    auto [commands, received] = base::channel<MediaCommand>();
    auto record = std::make_shared<player::SharedNowPlaying>();
    mpris::Options options;
    options.bus_address = "unix:path=/nonexistent/quillora/bus";

    ::testing::internal::CaptureStderr();
    // Failing to reach the bus is not fatal: the result holds no service and a status text to
    // show, and one line goes to stderr.
    mpris::Started started = mpris::start_media_controls(commands, record, options);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(started.service, nullptr);
    // The bus library words the rest of the message, so only the start is compared, and the length
    // shows that a reason was added.
    const std::string prefix = "Media controls unavailable: connect to the session bus: ";
    EXPECT_EQ(started.status.substr(0, prefix.size()), prefix) << started.status;
    EXPECT_GT(started.status.size(), prefix.size()) << "the bus's own reason follows";
    // Both texts carry the same reason after different openings: the printed line is the status
    // with "Media controls unavailable: " replaced by "Media keys unavailable: ", plus a newline.
    EXPECT_EQ(printed,
              "Media keys unavailable: " +
                  started.status.substr(std::string("Media controls unavailable: ").size()) + "\n");

    // Away from the main thread nothing is set up either.
    std::optional<std::string> error;
    // The options still hold the unreachable address, yet the thread error is the one expected, so
    // the thread must be checked before a connection is tried. Joining at once makes it sound to
    // read the error afterwards.
    std::thread([&] {
        auto service = mpris::Service::start(commands, record, options);
        if (!service) error = service.error().to_string();
    }).join();
    EXPECT_EQ(error, "media controls must be set up on the main thread");
}

TEST(MediaControlsSessionBus, PlayerctlReadsWhatPlaysAndSendsCommands) {
    Rig rig;
    const std::filesystem::path art = std::filesystem::path(std::getenv("HOME")) / "cover art.png";
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString(art.string())));
    NowPlaying record = paused_episode();
    record.artwork_path = "file://" + art.string();
    rig.record->write(record);
    const auto service = rig.start();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->bus_name(), mpris::kBusName);
    // The record reaches the bus only with a publish, so the test waits for the first one before
    // it reads anything.
    ASSERT_TRUE(pump_until([&] { return rig.get("PlaybackStatus") == "Paused"; }));

    EXPECT_EQ(rig.playerctl({"status"}).out, "Paused");
    EXPECT_EQ(
        rig.playerctl(
               {"metadata", "--format", "{{title}}|{{artist}}|{{mpris:length}}|{{mpris:artUrl}}"})
            .out,
        "Episode one|The Show|60000000|" + QUrl::fromLocalFile(QString::fromStdString(art.string()))
                                               .toString(QUrl::FullyEncoded)
                                               .toStdString());
    // playerctl writes an object path in quotes.
    EXPECT_EQ(rig.playerctl({"metadata", "--format", "{{mpris:trackid}}"}).out,
              "'/org/quillora/episode/ep_2d1'");
    // The 10000 ms of the record are 10000000 µs on the bus, which playerctl prints in seconds.
    EXPECT_DOUBLE_EQ(std::stod(rig.playerctl({"position"}).out), 10.0);

    // While it plays the position moves on at the rate.
    record.playback.paused = false;
    record.playback.speed = 2.0;
    rig.record->write(record);
    ASSERT_TRUE(pump_until([&] { return rig.playerctl({"status"}).out == "Playing"; }));
    // The record stands still here, so each publish starts the projection from 10 s again.
    const double position = std::stod(rig.playerctl({"position"}).out);
    EXPECT_GE(position, 10.0);
    // At double speed the upper bound leaves one second of real time between a publish and the
    // reading.
    EXPECT_LE(position, 12.0);

    // playerctl takes seconds and the commands carry microseconds: "42" is the absolute position
    // 42000000, "5+" a step of 5000000 and "2.5-" a step of -2500000.
    const struct {
        QStringList arguments;
        MediaCommand sent;
    } commands[] = {
        {{"play-pause"}, C{C::Toggle{}}},
        {{"play"}, C{C::Play{}}},
        {{"pause"}, C{C::Pause{}}},
        {{"stop"}, C{C::Stop{}}},
        {{"next"}, C{C::Next{}}},
        {{"previous"}, C{C::Previous{}}},
        {{"position", "42"}, C{C::SetPosition{42'000'000}}},
        {{"position", "5+"}, C{C::SeekBy{5'000'000}}},
        {{"position", "2.5-"}, C{C::SeekBy{-2'500'000}}},
    };
    // Nothing here carries the commands out, so the record goes on playing after "pause" or "stop"
    // and each row meets the same state.
    for (const auto& command : commands) {
        const testing::ProgramRun run = rig.playerctl(command.arguments);
        EXPECT_EQ(run.exit_code, 0) << command.arguments.join(' ').toStdString() << ": " << run.err;
        // The whole queue is compared, so a command sent twice fails as well as a missing one.
        EXPECT_EQ(rig.taken(), std::vector<MediaCommand>{command.sent})
            << command.arguments.join(' ').toStdString();
    }

    // Without a next episode the next button does nothing.
    record.has_next = false;
    rig.record->write(record);
    ASSERT_TRUE(pump_until([&] { return rig.get("CanGoNext") == false; }));
    // Only the queue is checked here. The service's own refusal, with no playerctl in between, is
    // covered by the direct call to Next in the remote input test.
    rig.playerctl({"next"});
    EXPECT_TRUE(rig.taken().empty());
}

TEST(MediaControlsSessionBus, ChangesAreSignalledWhenTheyArePublished) {
    Rig rig;
    // The listener comes before the service so that a signal sent at start-up would be collected
    // too.
    Listener listener(rig.client);
    const auto service = rig.start();
    ASSERT_NE(service, nullptr);
    // Nothing loaded: no track.
    ASSERT_TRUE(pump_until([&] { return rig.get("PlaybackStatus") == "Stopped"; }));
    EXPECT_TRUE(as_map(rig.get("Metadata")).isEmpty());
    EXPECT_EQ(rig.get("Position").toLongLong(), 0);

    NowPlaying record = paused_episode();
    rig.record->write(record);
    // The oldest signal is taken, so this also requires that publishing the empty record signalled
    // no change; such a signal would be returned here instead.
    QVariantMap change = listener.next_change();
    EXPECT_EQ(change.value("PlaybackStatus"), "Paused");
    EXPECT_EQ(change.value("CanGoNext"), true);
    EXPECT_FALSE(change.contains("Rate")) << "unchanged";
    QVariantMap metadata = as_map(change.value("Metadata"));
    // An object path allows only letters, digits and underscores between its slashes, so the "-"
    // of "ep-1" is written as an underscore and its hex code: "ep_2d1".
    EXPECT_EQ(metadata.value("mpris:trackid").value<QDBusObjectPath>().path(),
              "/org/quillora/episode/ep_2d1");
    EXPECT_EQ(metadata.value("xesam:title"), "Episode one");
    EXPECT_EQ(metadata.value("xesam:artist"), QStringList{"The Show"});
    EXPECT_EQ(metadata.value("mpris:length").toLongLong(), 60'000'000);
    EXPECT_FALSE(metadata.contains("mpris:artUrl"));
    // The position went from 0 to 10 s, but with a new track, which must not count as a seek.
    EXPECT_TRUE(listener.seeks.empty());

    // A jump of the position within the track is a seek.
    record.playback.position_ms = 15000;
    rig.record->write(record);
    // The record is paused, so playback cannot explain the step from 10 s to 15 s and it has to be
    // announced with the new position.
    ASSERT_TRUE(pump_until([&] { return !listener.seeks.empty(); }));
    EXPECT_EQ(listener.seeks, std::vector<qlonglong>{15'000'000});
    EXPECT_EQ(rig.get("Position").toLongLong(), 15'000'000);
    EXPECT_TRUE(listener.changes.empty()) << "a seek alone changes no property";

    // The changes pile up on one record, so each row starts from what the rows before it left. The
    // map is compared whole: a property signalled without having changed fails the row.
    const struct {
        const char* what;
        std::function<void(NowPlaying&)> change;
        QVariantMap signalled;
    } cases[] = {
        {"speed beyond the maximum", [](NowPlaying& r) { r.playback.speed = 4; }, {{"Rate", 3.0}}},
        {"no next episode", [](NowPlaying& r) { r.has_next = false; }, {{"CanGoNext", false}}},
        {"pause while paused", [](NowPlaying& r) { r.playback.paused = true; }, {}},
        {"failed",
         [](NowPlaying& r) { r.playback.error = "lost"; },
         {{"PlaybackStatus", "Stopped"}}},
    };
    for (const auto& c : cases) {
        c.change(record);
        rig.record->write(record);
        if (c.signalled.isEmpty()) {
            // That nothing is signalled can only be shown by waiting a fixed time; there is no
            // event to wait for.
            pump_for(200ms);
            EXPECT_TRUE(listener.changes.empty()) << c.what;
            continue;
        }
        EXPECT_EQ(listener.next_change(), c.signalled) << c.what;
    }

    // Artwork that cannot be read is left out, and looked for again at the next publish.
    const std::filesystem::path art = std::filesystem::path(std::getenv("HOME")) / "late.png";
    record.playback.error.reset();
    record.artwork_path = art.string();
    rig.record->write(record);
    // Clearing the error brings the status back to "Paused", and that provides the signal in which
    // the missing metadata can be checked.
    change = listener.next_change();
    EXPECT_EQ(change.value("PlaybackStatus"), "Paused");
    EXPECT_FALSE(change.contains("Metadata")) << "the artwork did not come";
    QImage image(2, 2, QImage::Format_RGB32);
    image.fill(Qt::blue);
    ASSERT_TRUE(image.save(QString::fromStdString(art.string())));
    // The artwork path stays the same while the file now exists. Changing another property gives
    // the service something to publish, and the artwork must come along with it.
    record.has_next = true;
    rig.record->write(record);
    change = listener.next_change();
    EXPECT_EQ(change.value("CanGoNext"), true);
    EXPECT_EQ(as_map(change.value("Metadata")).value("mpris:artUrl"),
              QUrl::fromLocalFile(QString::fromStdString(art.string())).toString());

    // A finished episode shows the episode offered next, from its start.
    record.playback.finished = true;
    record.up_next = player::NowPlayingEpisode{std::nullopt, "ep-2", "Episode two", "", {}};
    rig.record->write(record);
    change = listener.next_change();
    metadata = as_map(change.value("Metadata"));
    EXPECT_EQ(metadata.value("mpris:trackid").value<QDBusObjectPath>().path(),
              "/org/quillora/episode/ep_2d2");
    EXPECT_EQ(metadata.value("xesam:title"), "Episode two");
    EXPECT_FALSE(metadata.contains("xesam:artist")) << "an empty show title is none";
    EXPECT_FALSE(metadata.contains("mpris:length")) << "an unknown duration is none";
    // The record still holds 15000 ms for the finished episode; that position must not be shown
    // for the next one.
    EXPECT_EQ(rig.get("Position").toLongLong(), 0);

    // With nothing to offer the track goes.
    record.up_next.reset();
    rig.record->write(record);
    // The finished flag is still set, so without an offer there is no track, which is signalled as
    // an empty metadata map.
    change = listener.next_change();
    EXPECT_TRUE(as_map(change.value("Metadata")).isEmpty());
}

TEST(MediaControlsSessionBus, RemoteInputIsCheckedBeforeItBecomesACommand) {
    Rig rig;
    NowPlaying record = paused_episode();
    record.has_next = false;
    rig.record->write(record);
    const auto service = rig.start();
    ASSERT_NE(service, nullptr);
    // The checks on track id and length depend on the published record, so calls wait until it is
    // out.
    ASSERT_TRUE(pump_until([&] { return rig.get("PlaybackStatus") == "Paused"; }));

    const QVariant track = QVariant::fromValue(QDBusObjectPath("/org/quillora/episode/ep_2d1"));
    // This is the path an episode "ep-9" would have: well formed, but not the track that is
    // loaded.
    const QVariant stale = QVariant::fromValue(QDBusObjectPath("/org/quillora/episode/ep_2d9"));
    // Builds the three arguments of Properties.Set. The value has to be wrapped in a QDBusVariant,
    // since the method takes a variant and not the bare type.
    const auto rate = [](QVariant value) {
        return QList<QVariant>{kPlayer, "Rate", QVariant::fromValue(QDBusVariant(value))};
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const qlonglong most = std::numeric_limits<qlonglong>::max();
    const qlonglong least = std::numeric_limits<qlonglong>::min();
    // Unusable input ends in one of two ways. A value of the right type that does not fit, such as
    // a stale track or 60000001 µs in a track of 60000000, gets a plain reply and sends no
    // command. A wrong type, a read-only property or an unknown name gets a D-Bus error. Rates are
    // brought into 0.5 to 3.0, so 10 becomes 3.0 and -1 becomes 0.5, but 0 means pause, and NaN
    // and infinity are dropped. Seek steps pass unchanged, even the largest and smallest 64-bit
    // values.
    const struct {
        const char* what;
        QString interface;
        QString member;
        QList<QVariant> arguments;
        std::optional<MediaCommand> sent;
        QString error = {};  // empty: a plain reply
    } cases[] = {
        {"position in the track",
         kPlayer,
         "SetPosition",
         {track, 42'000'000LL},
         C{C::SetPosition{42'000'000}}},
        {"position at the end",
         kPlayer,
         "SetPosition",
         {track, 60'000'000LL},
         C{C::SetPosition{60'000'000}}},
        {"stale track id", kPlayer, "SetPosition", {stale, 5'000'000LL}, {}},
        {"negative position", kPlayer, "SetPosition", {track, -1LL}, {}},
        {"beyond the end", kPlayer, "SetPosition", {track, 60'000'001LL}, {}},
        {"track id as text",
         kPlayer,
         "SetPosition",
         {"/org/quillora/episode/ep_2d1", 5LL},
         {},
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"seek forward", kPlayer, "Seek", {30'000'000LL}, C{C::SeekBy{30'000'000}}},
        {"huge seek", kPlayer, "Seek", {most}, C{C::SeekBy{most}}},
        {"huge seek back", kPlayer, "Seek", {least}, C{C::SeekBy{least}}},
        {"seek by a double", kPlayer, "Seek", {1.5}, {}, "org.freedesktop.DBus.Error.InvalidArgs"},
        {"play with an argument",
         kPlayer,
         "Play",
         {1},
         {},
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"next without a next episode", kPlayer, "Next", {}, {}},
        {"open an address",
         kPlayer,
         "OpenUri",
         {"file:///etc/passwd"},
         {},
         "org.freedesktop.DBus.Error.NotSupported"},
        {"no such method", kPlayer, "Eject", {}, {}, "org.freedesktop.DBus.Error.UnknownMethod"},
        {"rate 1.5", kProperties, "Set", rate(1.5), C{C::SetSpeed{1.5}}},
        {"rate 10", kProperties, "Set", rate(10.0), C{C::SetSpeed{3.0}}},
        {"rate 0.1", kProperties, "Set", rate(0.1), C{C::SetSpeed{0.5}}},
        {"negative rate", kProperties, "Set", rate(-1.0), C{C::SetSpeed{0.5}}},
        {"rate 0 pauses", kProperties, "Set", rate(0.0), C{C::Pause{}}},
        {"rate NaN", kProperties, "Set", rate(nan), {}},
        {"rate infinite", kProperties, "Set", rate(inf), {}},
        {"rate as text",
         kProperties,
         "Set",
         rate("2"),
         {},
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"volume",
         kProperties,
         "Set",
         {kPlayer, "Volume", QVariant::fromValue(QDBusVariant(0.5))},
         {},
         "org.freedesktop.DBus.Error.PropertyReadOnly"},
        {"identity",
         kProperties,
         "Set",
         {"org.mpris.MediaPlayer2", "Identity", QVariant::fromValue(QDBusVariant("x"))},
         {},
         "org.freedesktop.DBus.Error.PropertyReadOnly"},
        {"unknown property",
         kProperties,
         "Get",
         {kPlayer, "Shuffle"},
         {},
         "org.freedesktop.DBus.Error.UnknownProperty"},
        {"unknown interface",
         kProperties,
         "GetAll",
         {"org.example.Nothing"},
         {},
         "org.freedesktop.DBus.Error.UnknownInterface"},
        {"quit", "org.mpris.MediaPlayer2", "Quit", {}, {}},
    };
    for (const auto& c : cases) {
        const QDBusMessage reply = rig.call(c.interface, c.member, c.arguments);
        if (c.error.isEmpty()) {
            EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
                << c.what << ": " << reply.errorMessage().toStdString();
        } else {
            EXPECT_EQ(reply.errorName(), c.error) << c.what;
        }
        // The queue is emptied after each row, whether or not a command was expected, so a stray
        // one is blamed on the row that caused it.
        const std::vector<MediaCommand> sent = rig.taken();
        if (c.sent) {
            EXPECT_EQ(sent, std::vector<MediaCommand>{*c.sent}) << c.what;
        } else {
            EXPECT_TRUE(sent.empty()) << c.what;
        }
    }

    const QDBusMessage root = rig.call(kProperties, "GetAll", {"org.mpris.MediaPlayer2"});
    // value(0) gives an invalid variant when the reply has no arguments, where at(0) would be out
    // of range.
    const QVariantMap properties = as_map(root.arguments().value(0));
    EXPECT_EQ(properties.value("Identity"), "Quillora");
    EXPECT_EQ(properties.value("CanQuit"), false);
    // The position is still that of the record, as the commands sent above were only queued.
    EXPECT_EQ(rig.get("Position").toLongLong(), 10'000'000);
    // These are the limits to which the rates in the table were brought.
    EXPECT_EQ(rig.get("MinimumRate").toDouble(), 0.5);
    EXPECT_EQ(rig.get("MaximumRate").toDouble(), 3.0);

    // Once the root view takes no commands, a request fails rather than vanish.
    rig.received.reset();
    // With the receiver gone the channel is closed, and the caller has to learn that its command
    // was not taken. This comes last because taken() needs the receiver.
    EXPECT_EQ(rig.call(kPlayer, "Play", {}).errorName(), "org.freedesktop.DBus.Error.Failed");
}

TEST(MediaControlsSessionBus, ASecondPlayerTakesAnInstanceNameAndLeavingReleasesIt) {
    Rig rig;
    auto first = rig.start();
    // Both services live in this process, so the process id in the second name is the test's own.
    auto second = rig.start();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->bus_name(), mpris::kBusName);
    EXPECT_EQ(second->bus_name(),
              std::string(mpris::kBusName) + ".instance" + std::to_string(::getpid()));
    const QString name = QString::fromUtf8(mpris::kBusName);
    EXPECT_TRUE(rig.client.interface()->isServiceRegistered(name).value());

    // Each thread names itself once it runs.
    EXPECT_TRUE(pump_until([] { return now_playing_threads() == 2; }));

    first.reset();
    // The joined thread may stay listed a moment longer, as the kernel removes it after the join
    // returns.
    EXPECT_TRUE(pump_until([] { return now_playing_threads() == 1; }));
    // The well-known name is free as soon as the service is destroyed, and the second player does
    // not move up to it but keeps its instance name.
    EXPECT_FALSE(rig.client.interface()->isServiceRegistered(name).value());
    const QString instance = QString::fromStdString(second->bus_name());
    EXPECT_TRUE(rig.client.interface()->isServiceRegistered(instance).value());
    // This goes past the Rig's playerctl helper, which would add a player filter. Comparing the
    // whole output also shows that no other player is left on this bus.
    const QString listed = QString::fromStdString(
        testing::run_on_bus(rig.bus, QUILLORA_PLAYERCTL, {"--list-all"}).out);
    EXPECT_EQ(listed, "quillora.instance" + QString::number(::getpid()));
}

TEST(MediaControlsSessionBus, TheApplicationFindsItsSessionBusByTheEnvironment) {
    Rig rig;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", rig.bus.address().c_str(), 1);
    // No options are passed, so the address has to come from the environment variable set above.
    mpris::Started started = mpris::start_media_controls(*rig.commands, rig.record);
    ASSERT_NE(started.service, nullptr) << started.status;
    EXPECT_EQ(started.status, "Media controls registered.");
    // The question goes through the Rig's client, so it shows that the name was registered on the
    // test's bus and not on another session bus.
    EXPECT_TRUE(
        rig.client.interface()->isServiceRegistered(QString::fromUtf8(mpris::kBusName)).value());
}

}  // namespace
}  // namespace quillora::desktop

#include "media_controls_test.moc"
