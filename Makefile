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

run: build
	@if [ -x $(BUILD)/desktop/quillora ]; then \
	  exec $(BUILD)/desktop/quillora; \
	else \
	  echo "The Quillora application is not built yet: only its libraries and their tests exist."; \
	  exit 1; \
	fi

bench: build
	@for program in $(BUILD)/bench/bench_*; do echo "== $$program"; $$program; done

clean:
	rm -rf $(BUILD)
