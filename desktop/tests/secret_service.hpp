#pragma once

// A Secret Service for the keyring tests: gnome-keyring-daemon on a private bus of the test's own,
// its keyrings in a folder of its own, unlocked with a test password; and the helpers that ask it
// and the token store from a worker thread.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QProcess>
#include <QProcessEnvironment>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "quillora/desktop/keychain_token_store.hpp"
#include "session_bus.hpp"

namespace quillora::desktop::testing {

namespace fs = std::filesystem;

inline constexpr char kSecretsName[] = "org.freedesktop.secrets";

// A private bus with gnome-keyring's Secret Service on it, its keyrings in a directory of the
// test's own, and this process's session bus pointed at it (never the user's own keyring).
class SecretService {
  public:
    SecretService() {
        // Short: the daemon's control socket lies below it, and socket paths are limited.
        std::string pattern = "/tmp/quillora-keyring-XXXXXX";
        if (bus_.address().empty() || ::mkdtemp(pattern.data()) == nullptr) return;
        home_ = pattern;
        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus_.address()));
        environment.insert("HOME", QString::fromStdString(home_.string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString((home_ / "data").string()));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString((home_ / "run").string()));
        daemon_.setProcessEnvironment(environment);
        daemon_.start(QUILLORA_GNOME_KEYRING_DAEMON,
                      {"--foreground", "--components=secrets", "--unlock"});
        if (!daemon_.waitForStarted(10000)) return;
        // The login keyring's password, on standard input.
        daemon_.write("quillora-test");
        daemon_.closeWriteChannel();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
        // libsecret's connection to the session bus (GIO's shared one) ends the process with
        // SIGTERM when its bus goes away; this bus goes away at the end of the test, before the
        // process ends.
        ::signal(SIGTERM, SIG_IGN);
        client_ = QDBusConnection::connectToBus(QString::fromStdString(bus_.address()),
                                                "quillora-keyring-check");
        ready_ = pump_until([&] {
            return client_.isConnected() &&
                   client_.interface()->isServiceRegistered(kSecretsName).value();
        });
    }
    ~SecretService() {
        if (daemon_.state() != QProcess::NotRunning) {
            daemon_.terminate();
            if (!daemon_.waitForFinished(5000)) daemon_.kill();
            daemon_.waitForFinished();
        }
        QDBusConnection::disconnectFromBus("quillora-keyring-check");
        std::error_code ignored;
        if (!home_.empty()) fs::remove_all(home_, ignored);
    }

    bool ready() const { return ready_; }

    // How many items of the keyring belong to the library at `database`, asked of the Secret
    // Service itself.
    int entries_of(const fs::path& database) {
        qDBusRegisterMetaType<QMap<QString, QString>>();
        QMap<QString, QString> attributes;
        attributes.insert("server", QString::fromUtf8(KeychainTokenStore::kService));
        attributes.insert("user", QString::fromStdString(KeychainTokenStore::entry_key(database)));
        QDBusMessage search =
            QDBusMessage::createMethodCall(kSecretsName, "/org/freedesktop/secrets",
                                           "org.freedesktop.Secret.Service", "SearchItems");
        search << QVariant::fromValue(attributes);
        const QDBusMessage reply = client_.call(search);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) {
            ADD_FAILURE() << reply.errorMessage().toStdString();
            return -1;
        }
        int count = 0;
        for (const QVariant& list : reply.arguments()) {
            count += static_cast<int>(qdbus_cast<QList<QDBusObjectPath>>(list).size());
        }
        return count;
    }

  private:
    fs::path home_;
    SessionBus bus_;
    QProcess daemon_;
    QDBusConnection client_{QString()};
    bool ready_ = false;
};

// Runs `body` on a thread of its own, as the application's workers do, and gives its result.
template <typename F>
auto on_worker(F body) {
    auto result = std::async(std::launch::async, std::move(body));
    pump_until(
        [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(30));
    return result.get();
}

// Whether any file under `dir` holds `text`.
inline bool any_file_holds(const fs::path& dir, const std::string& text) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        if (content.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace quillora::desktop::testing
