# Set-up, build and test in one place. Every target installs what is missing first.
JOBS ?= $(shell nproc)
BUILD ?= build
BUILD_ASAN ?= build-asan
CTEST_ARGS ?= --output-on-failure --timeout 300 -j $(JOBS)

.PHONY: deps build test test-sanitize demo clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# The whole suite, inside a network namespace that has only loopback.
test: build
	scripts/loopback-only.sh ctest --test-dir $(BUILD) $(CTEST_ARGS)

# The same suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESSLING_SANITIZE=ON -DKESSLING_BUILD_TOOLS=ON
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  scripts/loopback-only.sh ctest --test-dir $(BUILD_ASAN) $(CTEST_ARGS)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)
