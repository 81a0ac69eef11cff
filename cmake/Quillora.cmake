# Shared definitions of the project's library, test and benchmark targets.

function(quillora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QUILLORA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # GCC's flow analysis of optimised code takes values inside std::optional and std::variant
    # for unset where they cannot be; the warning is still shown but does not stop such a build.
    # GCC 12 at -O3 reports overlapping copies inside std::string's own concatenation where none
    # can happen (fixed in GCC 13); the same holds for it.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE
        $<$<NOT:$<CONFIG:Debug>>:-Wno-error=maybe-uninitialized>)
      if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wno-error=restrict>)
      endif()
    endif()
  endif()
endfunction()

# quillora_precompile(<target> <header>...)
# With QUILLORA_PCH, compiles the headers once for the target and puts them in front of each of
# its sources: a cold build parses them once per target instead of once per source. Builds
# without it (the usual ones) still compile every source on its own includes.
function(quillora_precompile target)
  if(QUILLORA_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# The sources that a unity build (QUILLORA_UNITY) compiles on their own, relative to the project:
# each defines in its unnamed namespace a name that another source of its target defines too,
# gives a class of a header a member of a type of its unnamed namespace, or includes Qt's headers
# (whose keyword macros, `emit` among them, would rewrite the sources after it).
set(quillora_unity_alone
  core/src/outbox/state_store.cpp
  core/src/store/store.cpp
  core/src/transcripts/formats/readers.cpp
  core/tests/sync_pass_test.cpp
  desktop/src/detail/player_bar.cpp
  desktop/src/library/sidebar.cpp
  desktop/src/library/toolbar.cpp
  desktop/src/media_controls/player_object.cpp
  desktop/src/media_controls/service.cpp
  desktop/src/sync/front.cpp
  desktop/src/sync/keychain_token_store.cpp
  desktop/tests/app_process_test.cpp
  desktop/tests/desktop_test.cpp
  desktop/tests/episode_rows_test.cpp
  desktop/tests/keychain_desktop_test.cpp
  desktop/tests/keychain_token_store_test.cpp
  desktop/tests/media_controls_test.cpp
  desktop/tests/screen_reader_test.cpp
  feed/src/xml_reader.cpp
  player/tests/handoff_thread_test.cpp
  player/tests/pause_shortening_test.cpp
  player/tests/player_test.cpp
  player/tests/sleep_timer_test.cpp
  player/tests/sync_worker_test.cpp
  sync/tests/state_query_test.cpp
  ui/src/layout.cpp
  ui/src/native_window.cpp)

# quillora_unity(<target> <source>...)
# With QUILLORA_UNITY, compiles the target's sources eight at a time in one translation unit,
# each of the sources named in quillora_unity_alone on its own: a cold build parses the headers
# they share, and compiles the inline code they share, once per eight sources. Builds without it
# (the usual ones) compile every source on its own.
function(quillora_unity target)
  if(NOT QUILLORA_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  foreach(source ${ARGN})
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${source}")
    if(relative IN_LIST quillora_unity_alone)
      set_source_files_properties("${source}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# quillora_library(<name> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Builds quillora_<name> from <name>/src/**.cpp with <name>/include as its public headers.
function(quillora_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(quillora_${name} STATIC ${sources})
  target_include_directories(quillora_${name}
    PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
    PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(quillora_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  quillora_warnings(quillora_${name})
  quillora_unity(quillora_${name} ${sources})
endfunction()

# quillora_tests(<name> [DEPS ...] [LEAVE_OUT ...] [PRECOMPILE ...])
# Builds quillora_<name>_tests from <name>/tests/*.cpp and registers every test case in CTest
# under the label <name>, each run in a process of its own with its own HOME and XDG folders (the
# test main: base/testing/main). A case with "Corpus" in its full name reads the shared corpus: it
# is registered only when the corpus was found. LEAVE_OUT names further patterns of cases that are
# not registered (their programs are missing). PRECOMPILE names headers that most test sources
# include, precompiled with GoogleTest's (quillora_precompile).
function(quillora_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;LEAVE_OUT;PRECOMPILE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  set(target quillora_${name}_tests)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE quillora_${name} ${ARG_DEPS} GTest::gmock quillora_test_main)
  target_compile_definitions(${target} PRIVATE
    QUILLORA_CORPUS_DIR="${QUILLORA_CORPUS_DIR}"
    QUILLORA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  quillora_warnings(${target})
  quillora_precompile(${target} <gtest/gtest.h> <gmock/gmock.h> ${ARG_PRECOMPILE})
  quillora_unity(${target} ${sources})
  set(left_out ${ARG_LEAVE_OUT})
  if(NOT QUILLORA_CORPUS_FOUND)
    list(APPEND left_out "*Corpus*")
  endif()
  if(left_out)
    list(JOIN left_out ":" left_out)
    set(leave_out TEST_FILTER "-${left_out}")
  endif()
  gtest_discover_tests(${target} ${leave_out}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES
      LABELS ${name}
      TIMEOUT 600)
endfunction()

# quillora_program_test(<test> <label> <target> [<argument>...])
# Registers a test that is a program of its own rather than a GoogleTest case: the program of
# <target>, run with the arguments in the same environment as the cases.
function(quillora_program_test test label target)
  add_test(NAME ${test} COMMAND quillora_run_test "$<TARGET_FILE:${target}>" ${ARGN})
  set_tests_properties(${test} PROPERTIES LABELS ${label} TIMEOUT 600)
endfunction()
