# SPDX-License-Identifier: GPL-3.0-or-later
# The two commands of the README: `make run` and `make test`.
# Each target first installs the Debian packages listed in packages.txt that are missing.

BUILD      ?= build
BUILD_ASAN ?= build-asan
BUILD_FUZZ ?= build-fuzz
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 20
CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Every source of src/, back ends included: the folders are cmake/floors.cmake's.
SOURCES = $(shell find src -name '*.cpp' | sort)

.PHONY: packages build run package test test-main static test-asan fuzz bench clean

packages:
	@tools/install-packages packages.txt

build: packages
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@tools/run-window $(BUILD)/quarn-sender

# The Debian package, in $(BUILD)/ (its checks and an install run in make test).
package: build
	cd $(BUILD) && cpack -G DEB
	@ls $(BUILD)/quarn-sender_*.deb

test: packages
	$(MAKE) --no-print-directory test-main
	$(MAKE) --no-print-directory static
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory fuzz

test-main:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Static checks of every folder of src/ (needs the compile commands of test-main's build).
static:
	printf '%s\n' $(SOURCES) | xargs -P $(JOBS) -n 1 clang-tidy -p $(BUILD) --quiet
	cppcheck --std=c++20 --enable=warning,performance,portability --inline-suppr \
	  --error-exitcode=1 --quiet -I src src
	@echo "static: clang-tidy and cppcheck found nothing in src/"

# The sanitizer run leaves out the longest real-time end-to-end checks (a
# minute or more of audio, a service manager's stops, timing on the sink's
# monitor), whose code paths its shorter tests take too (the device, keying,
# notifier and release tests), so that the whole of make test fits in 30
# minutes on two cores.
SANITIZER_SKIPS = server_faults_pulse_e2e|unkey_e2e|user_manager_e2e|ptt_e2e|keyed_extras_e2e|nothing_to_send_e2e|EveryFilePlaysWholeBetweenOpenAndClose|EveryKindOfFileReachesTheSinkAsItsDataChunk|BackToBackTransmissionsAreEachHeardWhole

test-asan:
	cmake -S . -B $(BUILD_ASAN) $(CMAKE_FLAGS) -DQUARN_SANITIZE=ON
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS) -LE no-sanitizer \
	  -E '$(SANITIZER_SKIPS)'

fuzz:
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) $(CMAKE_FLAGS) -DQUARN_FUZZ=ON
	cmake --build $(BUILD_FUZZ) -j $(JOBS)
	rm -rf $(BUILD_FUZZ)/corpus $(BUILD_FUZZ)/wave-corpus
	mkdir -p $(BUILD_FUZZ)/corpus $(BUILD_FUZZ)/wave-corpus
	cp tests/fuzz/seeds/* $(BUILD_FUZZ)/corpus/
	cp tests/fuzz/wave_seeds/* $(BUILD_FUZZ)/wave-corpus/
	$(BUILD_FUZZ)/tests/fuzz/number_text_fuzz -max_total_time=$(FUZZ_SECONDS) \
	  -artifact_prefix=$(BUILD_FUZZ)/ $(BUILD_FUZZ)/corpus
	@echo "fuzz: number_text_fuzz ran $(FUZZ_SECONDS) s without a finding"
	$(BUILD_FUZZ)/tests/fuzz/wave_file_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=65536 \
	  -artifact_prefix=$(BUILD_FUZZ)/ $(BUILD_FUZZ)/wave-corpus
	@echo "fuzz: wave_file_fuzz ran $(FUZZ_SECONDS) s without a finding"

bench: build
	bench/idle_wakeups.sh $(BUILD)/quarn-sender $(BUILD)/bench/polling_loop
	QT_QPA_PLATFORM=offscreen $(BUILD)/bench/label_repaints
	bench/playback.sh $(BUILD)/bench/play_file
	bench/soak_realtime.sh $(BUILD)/quarn-sender $(BUILD)/tests/line_sampler
	bench/unkey_delay.sh $(BUILD)/bench/close_cycles
	bench/playing_threads.sh $(BUILD)/quarn-sender
	bench/light_as_aplay.sh $(BUILD)/quarn-sender
	bench/soak_sink.sh $(BUILD)/quarn-sender
	bench/startup_beside_qt.sh $(BUILD)/quarn-sender $(BUILD)/bench/bare_dialog

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ)
