// Starting and stopping the media controls: the bus connection, the bus name, the player object
// and the "now-playing" thread.

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QMetaObject>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>

#include "player_object.hpp"
#include "quillora/base/thread.hpp"
#include "quillora/desktop/media_controls.hpp"

namespace quillora::desktop::mpris {

// Builds the media controls in steps and takes them down in reverse. Service::start fills an Impl
// one resource at a time: connection, object, path, bus name, thread. Each early return destroys
// the Impl, whose destructor undoes just the steps that were recorded, so a new step needs its own
// mark and its own undoing there. Afterwards the thread hands records to the main thread, where
// the player object publishes them.
struct Service::Impl {
    QString connection_name;
    QDBusConnection connection{QString()};
    std::unique_ptr<PlayerObject> object;
    bool object_registered = false;
    std::string bus_name;
    std::shared_ptr<player::mpris::StopFlag> stop = std::make_shared<player::mpris::StopFlag>();
    std::thread publisher;

    ~Impl() {
        // The order matters. The flag is set before the join, which would otherwise wait for a
        // thread that has no reason to end, and the join comes before the object goes, because the
        // thread posts to it through a raw pointer.
        stop->set();
        if (publisher.joinable()) publisher.join();
        if (!bus_name.empty())
            connection.interface()->unregisterService(QString::fromStdString(bus_name));
        if (object_registered) connection.unregisterObject(QString::fromUtf8(kObjectPath));
        // Records the thread posted and the main thread has not yet taken are dropped with it.
        object.reset();
        // Qt closes a connection only when no QDBusConnection refers to it any more. The object's
        // copy went with the reset above, and this drops the last one held here before the name is
        // disconnected.
        connection = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(connection_name);
    }
};

namespace {

// The text of the connection's last error, or `fallback` when it has none.
std::string error_text(const QDBusConnection& connection, const char* fallback) {
    const QString message = connection.lastError().message();
    return message.isEmpty() ? fallback : message.toStdString();
}

// Takes `name` if nobody holds it: true when taken, false when another owner holds it.
base::Result<bool> take_name(QDBusConnection& connection, const QString& name) {
    // Without queueing, the bus answers at once instead of lining this process up to inherit the
    // name later. Refusing replacement keeps the name from being taken over while it is held.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        connection.interface()->registerService(name, QDBusConnectionInterface::DontQueueService,
                                                QDBusConnectionInterface::DontAllowReplacement);
    // A failed call is an error, whereas a name held by someone else is the ordinary result false,
    // which start uses to try another name.
    if (!reply.isValid()) {
        return base::Error(reply.error().message().toStdString())
            .context("take the bus name " + name.toStdString());
    }
    return reply.value() == QDBusConnectionInterface::ServiceRegistered;
}

}  // namespace

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as the unique_ptr needs the full type to delete it.
Service::~Service() = default;

const std::string& Service::bus_name() const {
    return impl_->bus_name;
}

base::Result<std::unique_ptr<Service>> Service::start(
    base::Sender<player::MediaCommand> commands,
    std::shared_ptr<const player::SharedNowPlaying> now_playing, Options options) {
    const QCoreApplication* application = QCoreApplication::instance();
    // The player object belongs to the thread that creates it, and both queued publishes and bus
    // messages depend on that thread's event loop.
    if (application == nullptr || QThread::currentThread() != application->thread()) {
        return base::Error("media controls must be set up on the main thread");
    }

    // Qt finds connections by name and would hand back an existing one for a name in use. The
    // counter gives each start its own, beginning with "quillora-media-controls-1".
    static std::atomic<unsigned> connections{0};
    auto impl = std::make_unique<Impl>();
    impl->connection_name = QStringLiteral("quillora-media-controls-%1").arg(++connections);
    impl->connection =
        options.bus_address
            ? QDBusConnection::connectToBus(QString::fromStdString(*options.bus_address),
                                            impl->connection_name)
            : QDBusConnection::connectToBus(QDBusConnection::SessionBus, impl->connection_name);
    if (!impl->connection.isConnected()) {
        return base::Error(error_text(impl->connection, "no session bus"))
            .context("connect to the session bus");
    }

    // The object is registered before the bus name is taken, so a controller that notices the name
    // finds something answering at the path.
    impl->object = std::make_unique<PlayerObject>(impl->connection, std::move(commands));
    if (!impl->connection.registerVirtualObject(QString::fromUtf8(kObjectPath),
                                                impl->object.get())) {
        return base::Error(error_text(impl->connection, "the path is taken"))
            .context(std::string("serve ") + kObjectPath);
    }
    impl->object_registered = true;

    const QString name = QString::fromUtf8(kBusName);
    QUILLORA_TRY(bool taken, take_name(impl->connection, name));
    QString held = name;
    if (!taken) {
        // Another Quillora plays on this bus: this one is a further instance.
        held = name + QStringLiteral(".instance%1").arg(::getpid());
        QUILLORA_TRY(taken, take_name(impl->connection, held));
        if (!taken) return base::Error("the bus name " + held.toStdString() + " is taken");
    }
    // Set only once the name is held, because the destructor releases whatever stands here.
    impl->bus_name = held.toStdString();

    PlayerObject* target = impl->object.get();
    auto post = [target](player::NowPlaying record) {
        // Called on the publisher thread, it only queues the work, so publish runs on the main
        // thread. The record is moved into the queued call because it has to outlive this
        // function.
        QMetaObject::invokeMethod(
            target, [target, record = std::move(record)] { target->publish(record); },
            Qt::QueuedConnection);
    };
    // Starting a thread reports failure by throwing, which is turned into a returned error like
    // the other steps. The Impl then releases the name and the path.
    try {
        impl->publisher = base::named_thread(
            "now-playing", [stop = impl->stop, now_playing = std::move(now_playing),
                            post = std::move(post), interval = options.publish_interval] {
                player::mpris::now_playing_publisher(stop, now_playing, post, interval);
            });
    } catch (const std::system_error& error) {
        return base::Error(error.what()).context("start the now-playing thread");
    }
    return std::unique_ptr<Service>(new Service(std::move(impl)));
}

Started start_media_controls(base::Sender<player::MediaCommand> commands,
                             std::shared_ptr<const player::SharedNowPlaying> now_playing,
                             Options options) {
    auto service = Service::start(std::move(commands), std::move(now_playing), std::move(options));
    if (!service) {
        const std::string text = service.error().to_string();
        std::fprintf(stderr, "Media keys unavailable: %s\n", text.c_str());
        // A failure here does not stop the application: the caller gets no service and a text that
        // says why.
        return {nullptr, "Media controls unavailable: " + text};
    }
    return {std::move(*service), "Media controls registered."};
}

}  // namespace quillora::desktop::mpris
