// The main() of every GoogleTest program: each process (ctest runs one test case per process)
// runs in a test environment of its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_environment.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    // The child of a death test that GoogleTest starts as a new run of this program (the
    // "threadsafe" style) inherits the variables that point into its parent's folder, which the
    // parent removes. The child ends inside the test, never coming back here, so a folder of its
    // own would be left behind after every passing run.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return RUN_ALL_TESTS();

    // Named after the one test ctest runs (its filter), else after the program.
    std::string name = GTEST_FLAG_GET(filter);
    if (name.empty() || name == "*") name = std::filesystem::path(argv[0]).filename().string();
    const quillora::base::testing::TestEnvironment environment(name);
    if (!environment.ok()) return 1;
    const int status = RUN_ALL_TESTS();
    environment.finish(status == 0);
    return status;
}
