# Set-up, build and test in one place. Every target installs what is missing first.
JOBS ?= $(shell nproc)
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_BENCH ?= build-bench
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-14
BUILD_TSAN ?= build-tsan
BUILD_TSAN_TESTS ?= build-tsan-tests
STRESS_SECONDS ?= 120
CTEST_ARGS ?= --output-on-failure --timeout 300 -j $(JOBS)

.PHONY: deps build test browser-test-deps test-sanitize test-thread bench bench-swarm bench-http bench-players fuzz stress demo clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESSLING_BUILD_TESTS=ON -DKESSLING_BUILD_TOOLS=ON \
	  -DKESSLING_BUILD_BENCH=OFF -DKESSLING_BUILD_STRESS=OFF
	cmake --build $(BUILD) -j $(JOBS)

# The whole suite, inside a network namespace that has only loopback.
test: build browser-test-deps
	scripts/loopback-only.sh ctest --test-dir $(BUILD) $(CTEST_ARGS)

# puppeteer-core for the serve page's browser test, from npm, outside the namespace (which has no
# network). Without Node the test says so and is skipped.
browser-test-deps:
	@command -v npm >/dev/null || scripts/install-deps.sh nodejs npm || true
	@tests/tools/http_browser/install.sh || echo "puppeteer-core not installed: the serve page's browser test will be skipped" >&2

# The same suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps browser-test-deps
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESSLING_SANITIZE=ON -DKESSLING_BUILD_TESTS=ON \
	  -DKESSLING_BUILD_TOOLS=ON -DKESSLING_BUILD_STRESS=OFF
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  scripts/loopback-only.sh ctest --test-dir $(BUILD_ASAN) $(CTEST_ARGS)

# The concurrency-heavy programs (session, streaming, faults) under ThreadSanitizer, with the
# suppressions for the engine's own reports. The engine's disk I/O turns SIGBUS (a full disk) into
# an exception inside its signal handler, which the sanitizer reports as signal-unsafe; the library
# installs no signal handler, so those reports are the engine's and are not shown. The stalled
# HTTP clients' case is left out: it holds the server to times that a program slowed down by the
# sanitizer cannot meet.
test-thread: deps
	cmake -S . -B $(BUILD_TSAN_TESTS) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESSLING_SANITIZE_THREAD=ON -DKESSLING_BUILD_TOOLS=ON
	cmake --build $(BUILD_TSAN_TESTS) -j $(JOBS) --target session_tests streaming_tests faults_tests
	TSAN_OPTIONS="suppressions=$(CURDIR)/tests/stress/tsan.supp report_signal_unsafe=0 second_deadlock_stack=1" \
	  scripts/loopback-only.sh ctest --test-dir $(BUILD_TSAN_TESTS) $(CTEST_ARGS) -R '^(session|streaming|faults)\.' \
	  -E 'HttpClients\.StalledClients'

# The benchmarks (not part of CI): the stream against libtorrent alone, WebTorrent and pread,
# in Release, inside a loopback-only namespace; rewrites docs/benchmarks.md and its plot.
bench: deps
	@command -v npm >/dev/null || scripts/install-deps.sh nodejs npm
	bench/webtorrent/install.sh
	cmake -S . -B $(BUILD_BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESSLING_BUILD_BENCH=ON \
	  -DKESSLING_BUILD_TESTS=OFF -DKESSLING_BUILD_TOOLS=ON
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	scripts/loopback-only.sh python3 bench/run.py --build $(BUILD_BENCH)

# The swarm lab (not part of CI): the stream, libtorrent alone and WebTorrent playing from simulated
# swarms of peers with delays, loss and churn, in networks of namespaces inside a namespace of its
# own (nothing reaches the machine's interfaces); rewrites its section of docs/benchmarks.md and
# its plots. At nice 10: it shares the machine.
bench-swarm: deps
	@scripts/install-deps.sh vde2 nftables transmission-daemon transmission-cli aria2
	@command -v npm >/dev/null || scripts/install-deps.sh nodejs npm
	bench/webtorrent/install.sh
	cmake -S . -B $(BUILD_BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESSLING_BUILD_BENCH=ON \
	  -DKESSLING_BUILD_TESTS=OFF -DKESSLING_BUILD_TOOLS=OFF
	cmake --build $(BUILD_BENCH) -j $(JOBS) --target bench_seeder bench_swarm_peer bench_swarm_player
	nice -n 10 unshare -rnmpf --mount-proc python3 bench/swarm/lab.py --build $(BUILD_BENCH) $(SWARM_ARGS)

# The HTTP server of `kessling serve` under load alone; rewrites only its section of docs/benchmarks.md.
bench-http: deps
	cmake -S . -B $(BUILD_BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESSLING_BUILD_BENCH=ON \
	  -DKESSLING_BUILD_TESTS=OFF -DKESSLING_BUILD_TOOLS=ON
	cmake --build $(BUILD_BENCH) -j $(JOBS) --target bench_http_load
	scripts/loopback-only.sh python3 bench/run.py --build $(BUILD_BENCH) --only-http

# Real players (ffprobe, ffmpeg, mpv) over `kessling serve` and over WebTorrent's own server, from
# one seeder limited to a few MiB/s, on clips ffmpeg makes (MP4 index at the end, MP4 faststart,
# MKV, WebM); rewrites only its section of docs/benchmarks.md. PLAYERS_ARGS: e.g. --rounds 3.
bench-players: deps
	@command -v npm >/dev/null || scripts/install-deps.sh nodejs npm
	bench/webtorrent/install.sh
	cmake -S . -B $(BUILD_BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESSLING_BUILD_BENCH=ON \
	  -DKESSLING_BUILD_TESTS=OFF -DKESSLING_BUILD_TOOLS=ON
	cmake --build $(BUILD_BENCH) -j $(JOBS) --target bench_seeder kessling_command
	scripts/loopback-only.sh python3 bench/players/players.py --build $(BUILD_BENCH) $(PLAYERS_ARGS)

# The main job: seeds a generated sample from one session, streams it into another while it
# downloads, seeks, verifies every byte. Its sessions listen on 127.0.0.1 with DHT, LSD, UPnP
# and NAT-PMP off from the start, so it needs no namespace; it still runs in the loopback-only
# one where the system allows that, so that nothing can leave this machine whatever happens.
demo: build
	@if unshare -rn true 2>/dev/null; then \
	  scripts/loopback-only.sh $(BUILD)/tools/kessling/kessling demo $(DEMO_ARGS); \
	else \
	  $(BUILD)/tools/kessling/kessling demo $(DEMO_ARGS); \
	fi

# Every fuzz target for FUZZ_SECONDS, side by side, under ASan and UBSan (clang and libFuzzer).
fuzz:
	@scripts/install-deps.sh --fuzz
	cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DKESSLING_BUILD_FUZZERS=ON -DKESSLING_BUILD_TESTS=OFF -DKESSLING_BUILD_TOOLS=ON
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target kessling_fuzz
	scripts/loopback-only.sh scripts/run-fuzzers.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

# The stress run for STRESS_SECONDS (workers seeded from STRESS_SEED), under ThreadSanitizer and
# then under ASan and UBSan.
stress: deps
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESSLING_SANITIZE_THREAD=ON \
	  -DKESSLING_BUILD_STRESS=ON -DKESSLING_BUILD_TESTS=ON -DKESSLING_BUILD_TOOLS=OFF
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target stress_tests
	TSAN_OPTIONS="suppressions=$(CURDIR)/tests/stress/tsan.supp print_suppressions=1 second_deadlock_stack=1" STRESS_SECONDS=$(STRESS_SECONDS) \
	  scripts/loopback-only.sh $(BUILD_TSAN)/tests/stress_tests
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESSLING_SANITIZE=ON -DKESSLING_BUILD_STRESS=ON \
	  -DKESSLING_BUILD_TESTS=ON
	cmake --build $(BUILD_ASAN) -j $(JOBS) --target stress_tests
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 STRESS_SECONDS=$(STRESS_SECONDS) \
	  scripts/loopback-only.sh $(BUILD_ASAN)/tests/stress_tests

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_BENCH) $(BUILD_FUZZ) $(BUILD_TSAN) $(BUILD_TSAN_TESTS)
