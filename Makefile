# The two commands of the README: `make test` and `make run`. Both install what is missing first.
PRESET ?= $(if $(CI),ci,dev)
BUILD := build/$(PRESET)
WEB := apps/desktop/web
# Cached compiles are shared by every checkout of the tree, wherever it lies. The normal and the
# sanitizer build together hold more than ccache's default 5 GB: at that size each run of
# `make test` pushed the other build's compiles out, and no run was ever warm.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 15G

.PHONY: deps configure build test native-test asan-test fuzz-test tsan web-test run run-second fuzz dev-web install clean

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

native-test: build
	scripts/offline ctest --preset $(PRESET) -j$$(nproc)

# The native tests once more under AddressSanitizer and UndefinedBehaviorSanitizer (GCC), with leak
# checks at exit. Most of its compiles (a batch of up to eight files) take 1 to 1.9 GB, the relay's
# client session 2.6 GB: ASAN_JOBS of them at once, by default as many as the free memory holds at
# 2 GiB each (at most one per core). Left out of this run (see the asan test preset): the two load
# tests whose pass hangs on how fast the endpoint answers a flood of dials or junk within its
# connections' idle time; uninstrumented code sets that pace; the directory flood test and the
# relay's memory test, which bound the memory that the sanitizer itself multiplies and keeps in
# quarantine; the relay at its descriptor limit, where UBSan's vptr check fails on sound calls: it
# probes memory through a pipe, which a process with no descriptor left cannot open, and takes the
# failed probe for a bad vptr; the process tests that move large files or trees between node
# processes within bounded waits (minutes at -O0 under the sanitizer; the in-process node and
# transfer tests check the same code); the window tests, whose web view reports a new/delete size
# mismatch inside Qt WebEngine's own (uninstrumented) code; and the window and headless programs'
# restarts through an update, which wait on a whole instrumented program ending and starting again
# (the update commands' tests check that code). The normal run keeps them all.
ASAN_JOBS ?= $(shell awk -v cores=$$(nproc) '/^MemAvailable:/ { j = int($$2 / 2097152); \
	if (j > cores) j = cores; if (j < 1) j = 1; print j }' /proc/meminfo)
asan-test: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j$(ASAN_JOBS)
	scripts/offline ctest --preset asan -j$$(nproc)

# Under ThreadSanitizer; not part of `make test` (known Asio reports are suppressed).
tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan
	scripts/offline ctest --preset tsan -j$$(nproc)

# Every fuzz target for a few seconds from its committed seeds (see scripts/fuzz), built with
# clang as many at once as the sanitizer stage; where clang is missing, it says so and passes.
FUZZ_TEST_SECONDS ?= 5
fuzz-test: deps
	@FUZZ_SECONDS=$(FUZZ_TEST_SECONDS) FUZZ_JOBS=$(ASAN_JOBS) scripts/fuzz

web-test: deps
	@if [ -x scripts/test-web ]; then scripts/test-web; fi

# All four stages, each whatever the others gave; every failure is listed at the end, and the
# exit status is non-zero when any stage failed.
test: deps
	@MAKE="$(MAKE)" scripts/test-stages

run: build
	@PRESET=$(PRESET) scripts/run-local

# Another program beside the one of a running `make run`, with a data folder of its own.
run-second:
	@PRESET=$(PRESET) scripts/run-second

# Into CMake's install prefix (PREFIX=... to choose another).
install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# Each fuzz target for FUZZ_SECONDS (60 by default).
fuzz: deps
	@FUZZ_JOBS=$(ASAN_JOBS) scripts/fuzz

dev-web: deps
	@cd $(WEB) && npm ci --no-audit --no-fund && npm run dev

clean:
	rm -rf build
