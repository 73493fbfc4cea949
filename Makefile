# `make test` and `make run` install what they need first (scripts/setup.sh is idempotent).
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# ccache: paths under the checkout's parent are hashed relative to it and the working directory
# is left out, so every checkout and build tree on the machine shares one cache.
export CCACHE_BASEDIR ?= $(abspath $(CURDIR)/..)
export CCACHE_NOHASHDIR ?= 1
export CCACHE_MAXSIZE ?= 20G

.PHONY: setup build test test-sanitize fuzz bench run package test-package format clean

setup:
	@bash scripts/setup.sh

CONFIGURE = cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: setup
	$(CONFIGURE)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Every test runs once: a test that fails is a fault to mend, never one to run again.
test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The whole suite once more under AddressSanitizer and UndefinedBehaviorSanitizer, built by clang.
test-sanitize: setup
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DKORVALEN_SANITIZE=ON -DKORVALEN_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan-suppressions.txt \
	  ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

# Every libFuzzer target for FUZZ_SECONDS, starting from its seed corpus; a crash or leak fails.
fuzz: setup
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKORVALEN_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	bash scripts/run-fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

# korvalen_<version>_<arch>.deb in the build directory, checked by lintian. Only what the package
# holds is built (scripts/build-deb.sh builds it): no tests, no benchmarks.
package: setup
	$(CONFIGURE)
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) bash scripts/build-deb.sh $(BUILD_DIR)

# The package installed with apt into a fresh Debian 12 root and used there (needs root), with
# the test engine as the administrator's mihomo.
test-package: package
	cmake --build $(BUILD_DIR) -j $(JOBS) --target korvalen-test-engine
	bash scripts/package-test/run.sh $(BUILD_DIR)

bench: build
	bash scripts/run-benchmarks.sh $(BUILD_DIR)

run: build
	@if [ -x $(BUILD_DIR)/apps/desktop/korvalen-desktop ]; then \
	  $(BUILD_DIR)/apps/desktop/korvalen-desktop; \
	else \
	  echo "korvalen-desktop is not part of this build yet"; exit 1; \
	fi

format:
	find libs apps tools bench -name '*.h' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(FUZZ_DIR)
