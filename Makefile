# The two commands of the README: `make run` starts Quillora, `make test` runs every test.
# Both install what they need first (tools/setup). `make package` builds the Debian package,
# `make fuzz` runs the fuzz targets.

BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_ARGS ?=
CTEST_ARGS ?=
JOBS ?= $(shell nproc)
# Tests run at once (by default as many as compile jobs).
TEST_JOBS ?= $(JOBS)
# The fuzz build (clang, libFuzzer) and further options of its configuration, seconds per fuzz
# target, targets run at once, and which targets (all when empty).
FUZZ_BUILD ?= build-fuzz
FUZZ_CMAKE_ARGS ?=
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= 2
FUZZ_TARGETS ?=

.PHONY: setup configure build test run package bench fuzz clean

setup:
	@tools/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUILLORA_WERROR=ON $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) $(CTEST_ARGS)

# Running needs none of the test programs: what the configuration says about those it would
# leave out (no corpus, no session bus) is not shown here.
run: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUILLORA_WERROR=ON $(CMAKE_ARGS) --log-level=ERROR >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target quillora
	@exec $(BUILD)/desktop/quillora

# The .deb lands in $(BUILD): install it with `sudo apt install ./$(BUILD)/quillora_*.deb`.
# A package build needs none of the test programs either: it prints what it builds and packs.
package: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUILLORA_WERROR=ON $(CMAKE_ARGS) --log-level=ERROR >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target quillora quillora_app_data
	@cd $(BUILD) && cpack -G DEB

bench: build
	@for program in $(BUILD)/bench/bench_*; do echo "== $$program"; $$program; done

fuzz: setup
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DQUILLORA_FUZZ=ON $(FUZZ_CMAKE_ARGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target quillora_fuzz
	@FUZZ_JOBS=$(FUZZ_JOBS) fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD)
