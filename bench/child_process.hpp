#pragma once

// Child processes of the benchmarks that time whole programs: started with an environment of
// their own and their output in a log.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quillora::bench {

// Starts `argv` with `environment` and its output going to `log`; `keep_fd`, when not -1, is
// handed to the child as descriptor `as_fd`. A child that cannot start throws, which ends the
// benchmark unless it stops what it started and fails its line.
inline pid_t spawn(std::vector<std::string> argv, std::vector<std::string> environment,
                   const std::filesystem::path& log, int keep_fd = -1, int as_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, as_fd);
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    for (auto& entry : environment)
        env.push_back(entry.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        throw std::runtime_error("could not start " + argv[0] + ": " + std::strerror(failed));
    }
    return pid;
}

// This process's environment less the variables `drop` names, with `set` added.
inline std::vector<std::string> environment_with(const std::vector<std::string>& set,
                                                 const std::vector<std::string>& drop) {
    std::vector<std::string> out;
    const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view name = name_of(*entry);
        bool dropped = false;
        for (const auto& d : drop)
            dropped = dropped || name == d;
        for (const auto& s : set)
            dropped = dropped || name == name_of(s);
        if (!dropped) out.emplace_back(*entry);
    }
    out.insert(out.end(), set.begin(), set.end());
    return out;
}

}  // namespace quillora::bench
