# The two commands users need: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
CTEST_ARGS ?=
# Warnings are errors, as in CI (WERROR=OFF for a compiler newer than the one the tree is built with).
WERROR ?= ON
ASAN_BUILD_DIR ?= build-asan
ASAN_PROGRAMS ?=
ASAN_FOLDERS ?=
TSAN_BUILD_DIR ?= build-tsan
LINT_BUILD_DIR ?= build-lint
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 180
# `make install`: where the programs, the unit, the manual pages and the docs go (DESTDIR is honoured).
PREFIX ?= /usr/local
INSTALLED_TARGETS = quorvessan-world quorvessan-whisper quorvessan-dictate qv_install_files

.PHONY: deps dashboard configure build install deb run test test-agents bench test-asan test-tsan lint fuzz clean

deps:
	@bash scripts/install-deps.sh

# The web dashboard (dashboard/build), embedded into the gateway; skipped with a message without Node.js.
dashboard: deps
	@bash scripts/build-dashboard.sh

# Configured once; again only when WERROR differs from what the build folder was configured with.
configure: deps dashboard
	@if [ ! -f $(BUILD_DIR)/build.ninja ] || \
	    ! grep -qx 'QV_WERROR:BOOL=$(WERROR)' $(BUILD_DIR)/CMakeCache.txt 2>/dev/null; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQV_WERROR=$(WERROR) $(CMAKE_ARGS) >/dev/null; fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The stripped programs, the systemd unit (naming PREFIX/bin), the manual pages and the docs.
install: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(INSTALLED_TARGETS)
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --strip --prefix "$(PREFIX)" --component quorvessan

# A Debian package of the same, with the service's account (cmake/install.cmake, cmake/debian/).
deb: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(INSTALLED_TARGETS)
	@cd $(BUILD_DIR) && cpack -G DEB >/dev/null && ls "$$PWD"/quorvessan_*.deb

# Only the program it starts, not the test programs.
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target quorvessan-world
	$(BUILD_DIR)/gateway/quorvessan-world start $(ARGS)

# CTEST_ARGS go to ctest as they stand (.ci/run selects with them).
test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The suite against the real `claude` and `codex` programs (installed from npm at pinned versions),
# in a network namespace with only loopback; as root and as an unprivileged user. See the README.
test-agents: deps
	@BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) bash scripts/test-agents.sh

bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@for b in $(BUILD_DIR)/bench/qv_*_bench; do echo "== $$b"; $$b; done

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, in its own build folder;
# ASAN_PROGRAMS (test program names) limits the build and the run to those programs, ASAN_FOLDERS
# (folders) the instrumented code to those folders' (see scripts/test-asan.sh).
test-asan: deps
	@QV_ASAN_FOLDERS="$(ASAN_FOLDERS)" QV_ASAN_CMAKE_ARGS="$(CMAKE_ARGS)" \
	  bash scripts/test-asan.sh $(ASAN_BUILD_DIR) $(JOBS) $(ASAN_PROGRAMS)

# The whole suite under ThreadSanitizer, in its own build folder.
test-tsan: deps
	@bash scripts/test-tsan.sh $(TSAN_BUILD_DIR) $(JOBS)

# clang-tidy's lifetime and misuse checks (.clang-tidy) over every source but the folders QV_LINT_SKIP
# leaves out for now (QV_LINT_SKIP= checks them too); files found clean before are remembered (see
# scripts/lint.sh).
lint:
	@bash scripts/install-deps.sh lint
	@bash scripts/lint.sh $(LINT_BUILD_DIR) $(JOBS)

# Each fuzz target for FUZZ_SECONDS; crash inputs are left in $(FUZZ_BUILD_DIR)/fuzz-crashes/.
fuzz:
	@bash scripts/install-deps.sh fuzz
	@FUZZ_BUILD_DIR=$(FUZZ_BUILD_DIR) FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash fuzz/run.sh

clean:
	rm -rf $(BUILD_DIR)
