# Holmgar developer entry points. `make test` is what CI runs.
JOBS ?= $(shell nproc)
CMAKE_FLAGS := -G Ninja
# The test build carries full debug information for a debugger. CI only needs the file and line of each frame in
# a sanitizer's or a test's report, which line tables give (-g1): they cost a fifth to a quarter less compile time
# per object than full debug information.
TEST_DEBUG_FLAGS := -g -O1
ifneq ($(CI),)
CMAKE_FLAGS += -DHOLMGAR_WERROR=ON
TEST_DEBUG_FLAGS := -g1 -O1
endif

.PHONY: setup configure build test run run-configure run-install server tsan bench fuzz format clean

setup:
	@bash tools/setup.sh

configure: setup
	@cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$(TEST_DEBUG_FLAGS)" -DHOLMGAR_SANITIZE=address >/dev/null

build: configure
	@cmake --build build -j $(JOBS)

test: build
	@cd build && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) -LE unreliable

# run/ (ignored by git) is where the programs run, so their logs, "config.json", "server.json", worlds and caches
# stay out of the source tree. run-install builds the server, the content plug-in and $(RUN_TARGETS) and puts the
# plug-in where the programs find plug-ins: run/plugins/vanilla/ with its library and, beside it, a fresh copy
# of its asset folder, plus a copy of the server's base asset folder for the server a singleplayer game starts.
# A server already running in run/ (it holds the lock of a world in run/worlds/) is left alone: nothing is
# installed and the target fails saying so. The library and the asset folders are written as new copies
# beside the old ones and renamed into place, so nothing ever reads a half-written file.
# The programs a player runs are an optimised build in their own folder build-run/ (no sanitizers, which slow a
# frame several times over), so `make run` leaves the test build in build/ as it is.
RUN_PLUGIN := run/plugins/vanilla
RUN_BUILD := build-run
run-configure: setup
	@cmake -S . -B $(RUN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLMGAR_TESTS=OFF >/dev/null

run-install: run-configure
	@cmake --build $(RUN_BUILD) -j $(JOBS) --target server vanilla $(RUN_TARGETS)
	@for lock in run/worlds/*/lock; do \
		if [ -f "$$lock" ] && ! flock -n "$$lock" true; then \
			echo "A server is already running in run/ (pid $$(head -c 16 "$$lock" | tr -dc 0-9), world $${lock%/lock});" \
				"stop it first with /quit or Ctrl+C in its terminal." >&2; \
			exit 1; \
		fi; \
	done
	@mkdir -p $(RUN_PLUGIN)
	@cp $(RUN_BUILD)/vanilla/vanilla.so $(RUN_PLUGIN)/.vanilla.so.new && mv -f $(RUN_PLUGIN)/.vanilla.so.new $(RUN_PLUGIN)/vanilla.so
	@bash tools/install_folder.sh plugins/vanilla/assets $(RUN_PLUGIN)/assets
	@bash tools/install_folder.sh server-assets run/server-assets

# `make server` starts the dedicated server in run/. Stop it with /quit, quit() or Ctrl+C.
server: RUN_TARGETS :=
server: run-install
	@cd run && ../$(RUN_BUILD)/server --assets-dir server-assets

# `make run` starts the game client in run/ when a display is there, else the dedicated server.
run: RUN_TARGETS := holmgar
run: run-install
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
		cd run && ../$(RUN_BUILD)/holmgar --assets-dir ../assets; \
	else \
		echo "No display (DISPLAY and WAYLAND_DISPLAY are unset): starting the dedicated server instead"; \
		cd run && ../$(RUN_BUILD)/server --assets-dir server-assets; \
	fi

tsan: setup
	@cmake -S . -B build-tsan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$(TEST_DEBUG_FLAGS)" -DHOLMGAR_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -LE unreliable

bench: setup
	@cmake -S . -B build-bench $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DHOLMGAR_TESTS=OFF -DHOLMGAR_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@bash tools/bench_all.sh build-bench

# libFuzzer drivers (clang): build-fuzz/<name>; run one with e.g. build-fuzz/chunk_fuzz -max_total_time=60
fuzz: setup
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
		-DHOLMGAR_SANITIZE=fuzzer -DHOLMGAR_TESTS=OFF -DHOLMGAR_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS)

# Formats every C and C++ source with .clang-format; the tests fail on a file that is not formatted.
format: setup
	@bash tools/format.sh

clean:
	rm -rf build build-run build-tsan build-bench build-fuzz
