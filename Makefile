# One command to run the exporter, one to test it; both install what they need.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
PACKAGE_DIR ?= build-package
FUZZ_DIR ?= build-fuzz
BENCH_DIR ?= build-bench
FUZZ_SECONDS ?= 300
FUZZ_SMOKE_SECONDS ?= 5
CMAKE_FLAGS ?= -DQUELLMARK_WERROR=ON
RUN_DIR ?= run

.PHONY: all deps configure build run test unit e2e sanitize tsan package fuzz-build fuzz-smoke \
	fuzz bench-deps bench bench-http clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR)

# Starts the exporter with the example configuration and the demo TLS endpoint it probes
# (scripts/run-demo); logs and state stay under $(RUN_DIR)/. Builds the exporter alone:
# the test programs are left to the targets that run them. `exec`, so that the SIGTERM
# that make passes on to its command reaches the script, not a shell that would end
# and leave the script running.
run: configure
	cmake --build $(BUILD_DIR) --target quellmark
	RUN_DIR=$(RUN_DIR) exec scripts/run-demo $(BUILD_DIR)/quellmark

unit: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --timeout 300

# test_package.py installs the package that `make package` built, runs it and purges it.
e2e: build package
	QUELLMARK_BINARY=$(abspath $(BUILD_DIR))/quellmark /usr/bin/python3 -m pytest -q tests/e2e

# The unit and end-to-end tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug \
		-DQUELLMARK_SANITIZE=address,undefined
	cmake --build $(SANITIZE_DIR)
	ctest --test-dir $(SANITIZE_DIR) --output-on-failure --timeout 600
	QUELLMARK_BINARY=$(abspath $(SANITIZE_DIR))/quellmark /usr/bin/python3 -m pytest -q tests/e2e \
		--ignore=tests/e2e/test_package.py

# The tests of the code that threads share, under ThreadSanitizer: the metric state, the
# logger writing through rotations, the rate limiter and the HTTP server's shutdown, with
# the neighbours in their test binaries. -Wno-tsan (this build only): GCC 12 warns that
# ThreadSanitizer does not see std::atomic_thread_fence once for every Asio handler
# completion it compiles (Asio's fenced blocks), over a hundred times in a file that
# uses the HTTP server; hundreds of copies of that one warning buried any other.
# Still without -Werror, as a warning of this build alone is no reason to skip its tests.
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DQUELLMARK_WERROR=OFF -DQUELLMARK_SANITIZE=thread \
		-DCMAKE_CXX_FLAGS=-Wno-tsan
	cmake --build $(TSAN_DIR) --target metrics_test log_test http_test
	$(TSAN_DIR)/metrics_test
	$(TSAN_DIR)/log_test
	$(TSAN_DIR)/http_test

# The fuzz targets under afl-fuzz with AddressSanitizer and UndefinedBehaviorSanitizer
# (fuzz/README.md). The corpus replays run first: a seed that fails is a plainer report
# than anything afl-fuzz says about it. Unoptimised like the sanitize build: it compiles
# in half the time, and GCC 12 at -O2 with ASan warns of uninitialised members inside
# libstdc++'s regex.
fuzz-build: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug \
		-DQUELLMARK_SANITIZE=address,undefined -DQUELLMARK_FUZZ_ENGINE=afl
	cmake --build $(FUZZ_DIR) --target fuzzers
	ctest --test-dir $(FUZZ_DIR) --output-on-failure --timeout 300 -R '^fuzz_replay\.'

# A few seconds each: catches what the newest change broke in well under two minutes.
fuzz-smoke: fuzz-build
	scripts/run-fuzzers $(FUZZ_DIR) $(FUZZ_SMOKE_SECONDS)

# FUZZ_SECONDS each (300 unless given), for looking for new faults.
fuzz: fuzz-build
	scripts/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS)

# Every stage runs, whichever failed before it; then one line per stage tells its result
# and time, and the target fails if any stage did (scripts/run-stages).
test:
	MAKE='$(MAKE)' scripts/run-stages unit e2e sanitize tsan fuzz-smoke

# The Debian package: a Release build of the binary alone in $(PACKAGE_DIR), its manual
# page and completions, the configuration, the systemd unit and the maintainer scripts
# (packaging/). Leaves $(PACKAGE_DIR)/quellmark_<version>_<arch>.deb.
package: deps
	cmake -S . -B $(PACKAGE_DIR) -G Ninja $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release \
		-DQUELLMARK_PACKAGE=ON
	cmake --build $(PACKAGE_DIR) -j2 --target quellmark quellmark_package_files
	cd $(PACKAGE_DIR) && cpack

bench-deps:
	scripts/install-bench-deps $(BENCH_DIR)

# Probing next to the peer exporter and a bare handshake loop, on a Release build with
# the bench tools in $(BENCH_DIR); prints the tables that bench/README.md quotes.
bench: deps bench-deps
	cmake -S . -B $(BENCH_DIR) -G Ninja $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release \
		-DQUELLMARK_BENCH=ON
	cmake --build $(BENCH_DIR) -j2 --target quellmark bench_handshake_loop bench_probe_load \
		bench_scrape bench_target_series
	bench/probes $(BENCH_DIR)

# Compares the HTTP server with nginx under wrk and prints the table that
# bench/README.md quotes; takes about four minutes.
bench-http: bench-deps build
	bench/http-throughput $(BUILD_DIR)/quellmark

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(PACKAGE_DIR) $(FUZZ_DIR) $(BENCH_DIR)
