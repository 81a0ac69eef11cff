#include "quillora/core/device_name.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "quillora/base/files.hpp"
#include "quillora/base/unicode.hpp"

extern char** environ;

namespace quillora::core {
namespace {

// More than any host name; the rest of a longer output is read and dropped.
constexpr std::size_t kMaxCommandOutput = 4096;

// The trimmed text when it is UTF-8 and not blank.
std::optional<std::string> usable_name(const std::optional<std::string>& text) {
    if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
    const std::string_view trimmed = base::trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The standard output of `hostname` run without arguments, when it exits with status 0. Its
// standard input and error are /dev/null.
std::optional<std::string> run_hostname_command() {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char name[] = "hostname";
    char* argv[] = {name, nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, name, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return std::nullopt;
    }

    std::string output;
    char buffer[512];
    while (true) {
        const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const std::size_t room = kMaxCommandOutput - std::min(output.size(), kMaxCommandOutput);
        output.append(buffer, std::min(static_cast<std::size_t>(got), room));
    }
    ::close(pipe_fds[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

std::optional<std::string> read_text_file(const char* path) {
    // A system file, which distributions may keep as a link.
    auto content = base::read_file(path, kMaxCommandOutput, base::Links::follow);
    if (!content) return std::nullopt;
    return std::move(*content);
}

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::string choose_device_name(const std::optional<std::string>& hostname_file,
                               const std::function<std::optional<std::string>()>& hostname_command,
                               const std::optional<std::string>& hostname_variable) {
    if (auto name = usable_name(hostname_file)) return *name;
    if (auto name = usable_name(hostname_command())) return *name;
    if (auto name = usable_name(hostname_variable)) return *name;
    return "Quillora desktop";
}

std::string default_device_name() {
    return choose_device_name(read_text_file("/etc/hostname"), run_hostname_command,
                              environment_variable("HOSTNAME"));
}

}  // namespace quillora::core
