#include "quillora/desktop/keychain_token_store.hpp"

#include <qt6keychain/keychain.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "quillora/base/unicode.hpp"
#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::desktop {

namespace fs = std::filesystem;
using core::sync_client::FileTokenStore;

using Answer = base::Result<std::optional<std::string>>;

// What the store knows of each entry, shared with the jobs that are still running when the store
// goes.
struct KeychainTokenStore::State {
    std::mutex mutex;
    // A token or its absence, per entry key; a key missing here is not known.
    std::map<std::string, std::optional<std::string>> known;
    // Counts the changes asked for per entry key: an answer is remembered only when no change was
    // asked for after the request it answers.
    std::map<std::string, std::uint64_t> changes;
    // Entries being read for the window's thread, and those whose reading failed there (the
    // window then sees no token rather than starting a new read every frame).
    std::set<std::string> loading;
    std::set<std::string> failed;
    // Entries of libraries found without a device identity: sync is off for them, so their token,
    // if any, is the file beside the database and the keyring is not asked.
    std::set<std::string> unenrolled;
    // Whether a Secret Service answers on the session bus, asked of the bus the first time the
    // keyring is needed (never at start, nor while sync is off everywhere).
    std::once_flag service_asked;
    bool service = false;
    Listener listener;

    bool keyring() {
        std::call_once(service_asked, [this] { service = secret_service_available(); });
        return service;
    }

    // Remembers `value` for `key` unless a change was asked for after `change`.
    void settle(const std::string& key, std::uint64_t change, std::optional<std::string> value) {
        const std::lock_guard lock(mutex);
        if (changes[key] != change) return;
        known[key] = std::move(value);
        failed.erase(key);
    }
    // Forgets `key` unless a change was asked for after `change`, so that it is read afresh.
    void forget(const std::string& key, std::uint64_t change) {
        const std::lock_guard lock(mutex);
        if (changes[key] == change) known.erase(key);
    }
};

namespace {

// The completion of one keychain operation, called on the keychain thread.
using Done = std::function<void(Answer)>;

// The one thread on which every keychain job of the process runs. It lives as long as the process:
// QtKeychain queues its jobs on the thread that used it first, so that thread must stay.
class KeychainThread {
  public:
    static KeychainThread& instance() {
        static KeychainThread* const thread = new KeychainThread();
        return *thread;
    }

    // Runs `work` on the keychain thread, with the object that receives the jobs' signals there.
    void post(std::function<void(QObject*)> work) {
        QObject* context = context_;
        QMetaObject::invokeMethod(
            context, [context, work = std::move(work)] { work(context); }, Qt::QueuedConnection);
    }

  private:
    KeychainThread() : thread_(new QThread()), context_(new QObject()) {
        thread_->setObjectName(QStringLiteral("quillora-keychain"));
        context_->moveToThread(thread_);
        thread_->start();
    }

    QThread* thread_;
    QObject* context_;
};

QString qt_text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString service_name() {
    return qt_text(KeychainTokenStore::kService);
}

base::Error job_error(const QKeychain::Job& job, std::string phrase) {
    std::string message = job.errorString().toStdString();
    if (message.empty()) message = "the keyring refused the request";
    return base::Error(std::move(message)).context(std::move(phrase));
}

// The thread that runs the window's event loop: it never waits for the keyring.
bool on_window_thread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

void write_entry(QObject* context, const std::string& key, const fs::path& database,
                 const std::string& token, Done done) {
    auto* job = new QKeychain::WritePasswordJob(service_name());
    job->setKey(qt_text(key));
    job->setTextData(qt_text(token));
    QObject::connect(job, &QKeychain::Job::finished, context,
                     [database, done = std::move(done)](QKeychain::Job* finished) {
                         if (finished->error() != QKeychain::NoError) {
                             done(job_error(*finished, "store device token in the keyring"));
                             return;
                         }
                         // A token file from before would otherwise outlive the entry.
                         (void)FileTokenStore().remove(database);
                         done(std::optional<std::string>());
                     });
    job->start();
}

void remove_entry(QObject* context, const std::string& key, const fs::path& database, Done done) {
    auto* job = new QKeychain::DeletePasswordJob(service_name());
    job->setKey(qt_text(key));
    QObject::connect(job, &QKeychain::Job::finished, context,
                     [database, done = std::move(done)](QKeychain::Job* finished) {
                         if (finished->error() != QKeychain::NoError &&
                             finished->error() != QKeychain::EntryNotFound) {
                             done(job_error(*finished, "delete device token from the keyring"));
                             return;
                         }
                         if (auto removed = FileTokenStore().remove(database); !removed) {
                             done(std::move(removed).error());
                             return;
                         }
                         done(std::optional<std::string>());
                     });
    job->start();
}

void read_entry(QObject* context, std::shared_ptr<KeychainTokenStore::State> state,
                const std::string& key, const fs::path& database, std::uint64_t change, Done done) {
    auto* job = new QKeychain::ReadPasswordJob(service_name());
    job->setKey(qt_text(key));
    QObject::connect(
        job, &QKeychain::Job::finished, context,
        [context, state, key, database, change, done](QKeychain::Job* finished) {
            if (finished->error() == QKeychain::NoError) {
                const QByteArray text =
                    static_cast<QKeychain::ReadPasswordJob*>(finished)->textData().toUtf8();
                const std::string_view token = base::trim_white_space(
                    std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
                done(token.empty() ? std::optional<std::string>()
                                   : std::optional<std::string>(std::string(token)));
                return;
            }
            if (finished->error() != QKeychain::EntryNotFound) {
                done(job_error(*finished, "read device token from the keyring"));
                return;
            }
            // A token written to the file before the keyring was in use is still read, and moves
            // into the keyring (the file goes once the keyring holds it) unless a change of the
            // entry is already on its way.
            auto in_file = FileTokenStore().get(database);
            if (!in_file || !*in_file) {
                done(std::optional<std::string>());
                return;
            }
            std::string token = std::move(**in_file);
            {
                const std::lock_guard lock(state->mutex);
                if (state->changes[key] != change) {
                    done(std::move(token));
                    return;
                }
            }
            write_entry(context, key, database, token,
                        [token, done](Answer) { done(std::optional<std::string>(token)); });
        });
    job->start();
}

// Whether the library at `database` may have its token in the keyring: it holds a device
// identity, or it cannot be told (no file there, or one that cannot be read). Read without
// writing anything; a library without the sync tables has no identity.
bool may_be_enrolled(const fs::path& database) {
    std::error_code error;
    if (!fs::is_regular_file(database, error)) return true;
    auto connection = core::sqlite::Connection::open(database.native(), SQLITE_OPEN_READONLY);
    if (!connection) return true;
    auto tables = connection->prepare(
        "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'sync_meta'");
    if (!tables) return true;
    auto listed = tables->step();
    if (!listed || !*listed) return true;
    auto count = tables->get<int64_t>(0);
    if (!count) return true;
    if (*count == 0) return false;
    auto query = connection->prepare("SELECT value FROM sync_meta WHERE key = 'device_id'");
    if (!query) return true;
    auto row = query->step();
    if (!row) return true;
    if (!*row) return false;
    auto value = query->get<std::optional<std::string>>(0);
    return !value || (*value && !(*value)->empty());
}

// Runs `operation` on the keychain thread; its answer arrives in the future given.
std::future<Answer> submit(std::function<void(QObject*, Done)> operation) {
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = promise->get_future();
    KeychainThread::instance().post([operation = std::move(operation), promise](QObject* context) {
        operation(context, [promise](Answer result) { promise->set_value(std::move(result)); });
    });
    return answer;
}

// Waits for an answer of the keychain thread, at most `limit`.
Answer wait_for(std::future<Answer> answer, std::chrono::seconds limit) {
    if (answer.wait_for(limit) != std::future_status::ready) {
        return base::Error("the keyring did not answer in time");
    }
    return answer.get();
}

// Tells the window's thread about `database`, through the listener the store has then.
void tell_window(const std::shared_ptr<KeychainTokenStore::State>& state, fs::path database,
                 std::optional<base::Error> failure) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return;
    QMetaObject::invokeMethod(
        application,
        [state, database = std::move(database), failure = std::move(failure)] {
            KeychainTokenStore::Listener listener;
            {
                const std::lock_guard lock(state->mutex);
                listener = state->listener;
            }
            if (listener) listener(database, failure);
        },
        Qt::QueuedConnection);
}

}  // namespace

KeychainTokenStore::KeychainTokenStore() : state_(std::make_shared<State>()) {}

KeychainTokenStore::~KeychainTokenStore() {
    const std::lock_guard lock(state_->mutex);
    state_->listener = nullptr;
}

void KeychainTokenStore::set_listener(Listener listener) {
    const std::lock_guard lock(state_->mutex);
    state_->listener = std::move(listener);
}

std::string KeychainTokenStore::entry_key(const fs::path& database) {
    std::error_code error;
    fs::path absolute = fs::absolute(database, error);
    if (error) absolute = database;
    return absolute.lexically_normal().string();
}

base::Result<std::optional<std::string>> KeychainTokenStore::get(const fs::path& database) const {
    const std::string key = entry_key(database);
    if (!uses_keyring_for(key, database)) return FileTokenStore().get(database);
    std::uint64_t change = 0;
    const bool window = on_window_thread();
    {
        const std::lock_guard lock(state_->mutex);
        if (const auto found = state_->known.find(key); found != state_->known.end()) {
            return found->second;
        }
        change = state_->changes[key];
        if (window) {
            // The window reads in the background and learns the answer through the listener.
            if (state_->failed.contains(key) || !state_->loading.insert(key).second) {
                return std::optional<std::string>();
            }
            KeychainThread::instance().post(
                [state = state_, key, database, change](QObject* context) {
                    read_entry(context, state, key, database, change,
                               [state, key, database, change](Answer answer) {
                                   {
                                       const std::lock_guard lock(state->mutex);
                                       state->loading.erase(key);
                                       if (!answer) state->failed.insert(key);
                                   }
                                   if (answer) state->settle(key, change, *answer);
                                   tell_window(state, database,
                                               answer ? std::nullopt
                                                      : std::optional<base::Error>(answer.error()));
                               });
                });
            return std::optional<std::string>();
        }
    }
    Answer answer =
        wait_for(submit([state = state_, key, database, change](QObject* context, Done done) {
                     read_entry(context, state, key, database, change, std::move(done));
                 }),
                 kAnswerWait);
    if (answer) state_->settle(key, change, *answer);
    return answer;
}

namespace {

// Writes `value` (a token, or none to remove it) through `operation`. From the window's thread
// the change is known at once and written in the background, a failure told to the listener;
// from any other thread the call waits for the keyring's answer.
base::Status change_entry(const std::shared_ptr<KeychainTokenStore::State>& state,
                          const fs::path& database, const std::string& key,
                          std::optional<std::string> value,
                          std::function<void(QObject*, Done)> operation) {
    if (on_window_thread()) {
        const std::lock_guard lock(state->mutex);
        const std::uint64_t change = ++state->changes[key];
        state->known[key] = std::move(value);
        state->failed.erase(key);
        KeychainThread::instance().post(
            [state, database, key, change, operation](QObject* context) {
                operation(context, [state, database, key, change](Answer answer) {
                    if (answer) return;
                    state->forget(key, change);
                    tell_window(state, database, answer.error());
                });
            });
        return base::Ok{};
    }
    // The change is counted and queued under one lock, so that changes reach the keyring in the
    // order they are counted.
    std::uint64_t change = 0;
    std::future<Answer> pending;
    {
        const std::lock_guard lock(state->mutex);
        change = ++state->changes[key];
        pending = submit(std::move(operation));
    }
    Answer answer = wait_for(std::move(pending), KeychainTokenStore::kAnswerWait);
    if (!answer) {
        state->forget(key, change);
        return std::move(answer).error();
    }
    state->settle(key, change, std::move(value));
    return base::Ok{};
}

}  // namespace

bool KeychainTokenStore::uses_keyring_for(const std::string& key, const fs::path& database) const {
    {
        const std::lock_guard lock(state_->mutex);
        if (state_->known.contains(key)) return true;
        if (state_->unenrolled.contains(key)) return false;
    }
    if (!may_be_enrolled(database)) {
        const std::lock_guard lock(state_->mutex);
        state_->unenrolled.insert(key);
        return false;
    }
    return state_->keyring();
}

base::Status KeychainTokenStore::set(const fs::path& database, std::string_view token) {
    const std::string key = entry_key(database);
    {
        // Sync is being turned on for this library.
        const std::lock_guard lock(state_->mutex);
        state_->unenrolled.erase(key);
    }
    if (!state_->keyring()) return FileTokenStore().set(database, token);
    std::string value(token);
    return change_entry(state_, database, key, value,
                        [key, database, value](QObject* context, Done done) {
                            write_entry(context, key, database, value, std::move(done));
                        });
}

base::Status KeychainTokenStore::remove(const fs::path& database) {
    const std::string key = entry_key(database);
    if (!uses_keyring_for(key, database)) return FileTokenStore().remove(database);
    return change_entry(state_, database, key, std::nullopt,
                        [key, database](QObject* context, Done done) {
                            remove_entry(context, key, database, std::move(done));
                        });
}

bool secret_service_available() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusConnectionInterface* daemon = bus.interface();
    if (daemon == nullptr) return false;
    const QString name = QStringLiteral("org.freedesktop.secrets");
    if (const QDBusReply<bool> owned = daemon->isServiceRegistered(name);
        owned.isValid() && owned.value()) {
        return true;
    }
    const QDBusReply<QStringList> startable = daemon->call(QStringLiteral("ListActivatableNames"));
    return startable.isValid() && startable.value().contains(name);
}

std::shared_ptr<core::sync_client::TokenStore> open_token_store() {
    return std::make_shared<KeychainTokenStore>();
}

}  // namespace quillora::desktop
