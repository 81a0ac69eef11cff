# The two commands of the README: `make run` starts Quillora, `make test` runs every test.
# Both install what they need first (tools/setup).

BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_ARGS ?=
CTEST_ARGS ?=
JOBS ?= $(shell nproc)

.PHONY: setup configure build test run bench clean

setup:
	@tools/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUILLORA_WERROR=ON $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quillora
	@exec $(BUILD)/desktop/quillora

bench: build
	@for program in $(BUILD)/bench/bench_*; do echo "== $$program"; $$program; done

clean:
	rm -rf $(BUILD)
