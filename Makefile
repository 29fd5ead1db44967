# The project's entry points. Each target installs what is missing first.
JOBS      ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")
ASAN_DIR  := build/asan
TSAN_DIR  := build/tsan
# `make run`: the plain Release build of palvar alone, which ccache serves: a first build takes
# minutes, a build with nothing changed seconds.
RUN_DIR   := build/release
# `make build-release`, `make bench`, `make soak`: the Release build optimised with a profile of
# page loads (cmake/PalvarPgo.cmake), some 12 % less CPU per page, at the cost of two builds that
# ccache cannot serve. PGO=OFF builds it without: quicker, and the way to compare two versions of
# the code, since a source changed after the training loses its profile until the next build
# retrains it.
REL_DIR   := build/release-pgo
PGO_DIR   := build/pgo-generate
PGO       ?= ON
APP_DIR   ?= examples/demo

export ASAN_OPTIONS  ?= detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS  ?= halt_on_error=1:second_deadlock_stack=1

.PHONY: fuzz deps deps-run pgo-profile test test-threads configure-tsan format-check run bench soak configure-release build-release build-asan clean

# Everything: building, running, the tests and the benchmarks.
deps:
	@scripts/install-deps

# Only what building and running palvar needs.
deps-run:
	@scripts/install-deps --run

build-asan: deps
	@cmake -S . -B $(ASAN_DIR) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Debug -DPALVAR_SANITIZE=ON -DPALVAR_BENCHMARKS=OFF >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)

# The profile of the profiled Release build: an instrumented palvar built in $(PGO_DIR) serves a
# training run of page loads (bench/pgo_training.cpp, a few seconds), again whenever palvar was
# relinked. Neither build can be cached by ccache.
pgo-profile: deps-run
	@cmake -S . -B $(PGO_DIR) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Release -DPALVAR_TESTS=OFF -DPALVAR_BENCHMARKS=OFF -DPALVAR_PGO=GENERATE >/dev/null
	@cmake --build $(PGO_DIR) -j $(JOBS) --target pgo_profile

ifeq ($(PGO),ON)
RELEASE_PROFILE := pgo-profile
RELEASE_PGO     := -DPALVAR_PGO=USE -DPALVAR_PGO_DIR=$(CURDIR)/$(PGO_DIR)/pgo-profile
else
RELEASE_PGO     := -DPALVAR_PGO=OFF
endif

# The profiled Release build runs palvar and the benchmarks; it builds no tests.
configure-release: deps $(RELEASE_PROFILE)
	@cmake -S . -B $(REL_DIR) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Release -DPALVAR_TESTS=OFF -DPALVAR_BENCHMARKS=ON $(RELEASE_PGO) >/dev/null

build-release: configure-release
	@cmake --build $(REL_DIR) -j $(JOBS)

# The ASan+UBSan run of every test, then the ThreadSanitizer run of the threaded programs, whose
# build runs at the lowest priority beside the ASan tests (scripts/run-tests).
test: format-check build-asan configure-tsan
	@scripts/run-tests $(ASAN_DIR) $(TSAN_DIR) $(JOBS)

# Every C++ source formatted as .clang-format says; lists the files that are not, and the fix.
format-check: deps
	@scripts/format-check

# The test programs marked THREADED in their CMakeLists (the CTest label "threads") run again
# under ThreadSanitizer.
test-threads: configure-tsan
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target threaded_tests
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) -L '^threads$$'

configure-tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Debug -DPALVAR_TSAN=ON -DPALVAR_BENCHMARKS=OFF >/dev/null

# Serves the demo app to web browsers at http://127.0.0.1:8765/ (Ctrl+C stops it). Builds only the
# program it runs, build/release/apps/palvar, without the profile; the terminal mode is
# `build/release/apps/palvar run`. Needs neither the tests' nor the benchmarks' packages.
# A folder configured so already is not configured again (the build itself reconfigures it when a
# CMakeLists changes): with nothing changed, `make run` serves within seconds.
RUN_CONFIG := -DCMAKE_BUILD_TYPE=Release -DPALVAR_TESTS=OFF -DPALVAR_BENCHMARKS=OFF -DPALVAR_PGO=OFF
run: deps-run
	@grep -qsxF -- '$(RUN_CONFIG)' $(RUN_DIR)/palvar-run-config || \
	  { cmake -S . -B $(RUN_DIR) -G "$(GENERATOR)" $(RUN_CONFIG) >/dev/null && echo '$(RUN_CONFIG)' > $(RUN_DIR)/palvar-run-config; }
	@cmake --build $(RUN_DIR) -j $(JOBS) --target palvar
	$(RUN_DIR)/apps/palvar serve $(APP_DIR) $(ARGS)

bench: build-release
	@scripts/run-benchmarks $(REL_DIR)

# The soak: a Release palvar serve held under a browser-like mix of work (page loads, gates, input
# answers, forms, disconnects) over 200 connections for SOAK_SECONDS (30 minutes); it reports the
# server's memory, descriptors and fibers at the start and the end, pages served and errors, and
# fails when they are not flat or any action failed. Not part of `make test`, which runs 20 s of it.
SOAK_SECONDS ?= 1800
soak: build-release
	nice $(REL_DIR)/soak/palvar_soak --seconds $(SOAK_SECONDS) $(SOAK_ARGS)

clean:
	rm -rf build

# Fuzzing with libFuzzer (clang, ASan and UBSan) in build/fuzz: every target of tests/fuzz (or
# FUZZ_TARGETS), each for FUZZ_SECONDS (default 60) or FUZZ_RUNS inputs, FUZZ_JOBS at once. The
# corpus is kept in build/fuzz/corpus/<target>; failing inputs go to build/fuzz/artifacts/.
FUZZ_DIR := build/fuzz
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Debug -DPALVAR_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(or $(FUZZ_TARGETS),$(filter-out fuzz_driver,$(notdir $(basename $(wildcard tests/fuzz/fuzz_*.cpp)))))
	@scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_TARGETS)
