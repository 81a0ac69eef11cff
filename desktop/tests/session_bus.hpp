#pragma once

// A private D-Bus bus for the media-controls tests: a dbus-daemon that the test starts and stops
// (never the user's session bus), and programs run against it while the Qt main thread keeps
// serving the bus. Every wait has a deadline, so a test fails rather than hangs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace quillora::desktop::testing {

// Serves Qt's events until `condition` holds or `limit` passes; gives whether it held.
inline bool pump_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Serves Qt's events for `duration`.
inline void pump_for(std::chrono::milliseconds duration) {
    pump_until([] { return false; }, duration);
}

class SessionBus {
  public:
    // `services`, when given, is a folder of D-Bus service files the bus may start.
    explicit SessionBus(const std::filesystem::path& services = {}) {
        std::string pattern = "/tmp/quillora-bus-XXXXXX";  // short: socket paths are limited
        if (::mkdtemp(pattern.data()) == nullptr) return;
        dir_ = pattern;
        const std::filesystem::path config = dir_ / "bus.conf";
        std::ofstream(config) << "<busconfig>\n"
                              << "  <type>session</type>\n"
                              << "  <listen>unix:path=" << (dir_ / "socket").string()
                              << "</listen>\n"
                              << (services.empty()
                                      ? std::string()
                                      : "  <servicedir>" + services.string() + "</servicedir>\n")
                              << "  <policy context=\"default\">\n"
                              << "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                              << "    <allow eavesdrop=\"true\"/>\n"
                              << "    <allow own=\"*\"/>\n"
                              << "  </policy>\n"
                              << "</busconfig>\n";
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string config_option = "--config-file=" + config.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, STDERR_FILENO);  // its complaint about the fd limit
            ::execl(QUILLORA_DBUS_DAEMON, "dbus-daemon", config_option.c_str(), "--nofork",
                    "--print-address=1", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The daemon prints its address once it listens.
        pollfd ready{out[0], POLLIN, 0};
        std::string text;
        char buffer[512];
        while (text.find('\n') == std::string::npos && ::poll(&ready, 1, 10000) > 0) {
            const ssize_t got = ::read(out[0], buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(out[0]);
        if (const auto end = text.find('\n'); end != std::string::npos) {
            address_ = text.substr(0, end);
        }
    }
    ~SessionBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Empty when the daemon did not start.
    const std::string& address() const { return address_; }

  private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::string address_;
};

struct ProgramRun {
    int exit_code = -1;  // -1: did not start, crashed or did not finish in time
    std::string out;     // standard output without its last line feed
    std::string err;
};

// Runs `program` with the bus as its session bus, serving Qt's events meanwhile.
inline ProgramRun run_on_bus(const SessionBus& bus, const QString& program,
                             const QStringList& arguments) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus.address()));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ProgramRun run;
    if (!pump_until([&] { return process.state() == QProcess::NotRunning; })) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    if (process.error() == QProcess::FailedToStart) return run;
    if (process.exitStatus() == QProcess::NormalExit) run.exit_code = process.exitCode();
    run.out = process.readAllStandardOutput().toStdString();
    if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    run.err = process.readAllStandardError().toStdString();
    return run;
}

}  // namespace quillora::desktop::testing
