// Runs a test that is a program of its own (not a GoogleTest case) in a test environment of its
// own, and exits as the program did.
//
//   quillora_run_test <program> [<argument>...]

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "test_environment.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: quillora_run_test <program> [<argument>...]\n");
        return 2;
    }
    const quillora::base::testing::TestEnvironment environment(
        std::filesystem::path(argv[1]).filename().string());
    if (!environment.ok()) return 1;

    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        ::execv(argv[1], argv + 1);
        std::fprintf(stderr, "cannot run %s: %s\n", argv[1], std::strerror(errno));
        ::_exit(127);
    }
    int wait_status = 0;
    while (::waitpid(child, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("waitpid");
            return 1;
        }
    }
    int status = 1;
    if (WIFEXITED(wait_status)) {
        status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        std::fprintf(stderr, "%s was killed by signal %d (%s)\n", argv[1], WTERMSIG(wait_status),
                     ::strsignal(WTERMSIG(wait_status)));
        status = 128 + WTERMSIG(wait_status);
    }
    environment.finish(status == 0);
    return status;
}
