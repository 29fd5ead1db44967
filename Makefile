# The project's entry points. Each target installs what is missing first.
JOBS      ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")
ASAN_DIR  := build/asan
REL_DIR   := build/release
TSAN_DIR  := build/tsan
# The test programs whose code runs on several threads; they run again under ThreadSanitizer.
TSAN_TESTS := stepper_progressive_test step_conditions_test halcor_test vwizard_test bridge_server_test bridge_host_test page_stream_test form_lifecycle_test interaction_events_test client_events_server_test terminal_server_test menu_table_server_test menu_choice_events_test
empty :=
space := $(empty) $(empty)
APP_DIR   ?= examples/demo

export ASAN_OPTIONS  ?= detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS  ?= halt_on_error=1:second_deadlock_stack=1

.PHONY: deps test test-threads format-check run bench configure-release build-release build-asan clean

deps:
	@scripts/install-deps

build-asan: deps
	@cmake -S . -B $(ASAN_DIR) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Debug -DPALVAR_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)

configure-release: deps
	@cmake -S . -B $(REL_DIR) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Release >/dev/null

build-release: configure-release
	@cmake --build $(REL_DIR) -j $(JOBS)

test: format-check build-asan
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-threads

# Every C++ source formatted as .clang-format says; lists the files that are not, and the fix.
format-check: deps
	@scripts/format-check

test-threads: deps
	@cmake -S . -B $(TSAN_DIR) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Debug -DPALVAR_TSAN=ON >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TESTS)
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) -R '^($(subst $(space),|,$(TSAN_TESTS)))$$'

# Serves the demo app to web browsers at http://127.0.0.1:8765/ (Ctrl+C stops it). Builds only the
# program it runs, build/release/apps/palvar; the terminal mode is `build/release/apps/palvar run`.
run: configure-release
	@cmake --build $(REL_DIR) -j $(JOBS) --target palvar
	$(REL_DIR)/apps/palvar serve $(APP_DIR) $(ARGS)

bench: build-release
	@scripts/run-benchmarks $(REL_DIR)

clean:
	rm -rf build
