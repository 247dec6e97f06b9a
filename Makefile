# Front door: build, run and test the lock. Each target configures one of the
# presets of CMakePresets.json (the build directories below are theirs), so a
# fresh clone needs nothing else; make run and make test first install what
# is missing (cmake/install-deps).
JOBS      ?= $(shell nproc)
BUILD     ?= build/release
SAN_BUILD ?= build/sanitize
PPC_BUILD ?= build/ppc
TSAN_BUILD ?= build/tsan
BENCH_BUILD ?= build/bench
FUZZ_BUILD ?= build/fuzz
FUZZ_SECONDS ?= 60
CTEST      = ctest --output-on-failure -j $(JOBS)
# configure PRESET DIR [cache settings...]
configure  = cmake --preset $(1) -B $(2) $(3)
# The programs of a session: the locks, the panel, the peer, the monitor.
RUN_PROGRAMS = pdTumblerix Tumblerix tumblerix-panel tumblerix-pf-peer tumblerix-monitor
# make run needs no test framework: without the GoogleTest sources the
# release build is configured without the tests.
RUN_TESTS  = $(if $(wildcard /usr/src/googletest/CMakeLists.txt),,-DTUMBLERIX_TESTS=OFF)

.PHONY: all build run-programs install deb package-test run run-standalone run-web run-web-standalone test test-sanitize test-ppc test-tsan bench bench-build fuzz-smoke \
	soak soak-sanitize format format-check clean

all: build

# Everything of the release build: the programs and the test suite.
build:
	cmake/install-deps run test
	$(call configure,release,$(BUILD),-DTUMBLERIX_TESTS=ON)
	cmake --build $(BUILD) -j $(JOBS)
	@ln -sf $(BUILD)/compile_commands.json compile_commands.json

# Only the programs a session runs.
run-programs:
	cmake/install-deps run
	$(call configure,release,$(BUILD),$(RUN_TESTS))
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_PROGRAMS)

# The programs, manual pages, Wireshark plugin, service units and documents
# under PREFIX (DESTDIR stages them elsewhere: make install DESTDIR=/tmp/stage).
PREFIX ?= /usr/local
INSTALL_PROGRAMS = $(RUN_PROGRAMS) tumblerix-flood
install:
	cmake/install-deps run
	$(call configure,release,$(BUILD),$(RUN_TESTS))
	cmake --build $(BUILD) -j $(JOBS) --target $(INSTALL_PROGRAMS)
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, built the Debian way from a copy of the sources (the
# tracked files and new ones not ignored) in DEB_BUILD, then checked by
# lintian (a warning fails): $(DEB_BUILD)/tumblerix_VERSION_ARCH.deb.
DEB_BUILD ?= build/deb
deb:
	@command -v dpkg-buildpackage >/dev/null && command -v dh >/dev/null && \
	    command -v lintian >/dev/null || { echo "make deb needs dpkg-dev, debhelper" \
	    "and lintian (cmake/install-deps ci installs them)" >&2; exit 1; }
	cmake/install-deps run
	rm -rf $(DEB_BUILD) && mkdir -p $(DEB_BUILD)/tumblerix
	git ls-files -z --cached --others --exclude-standard | \
	    xargs -0 sh -c 'for f; do [ -e "$$f" ] && printf "%s\0" "$$f"; done' sh | \
	    tar --null -T - -cf - | tar -xf - -C $(DEB_BUILD)/tumblerix
	cd $(DEB_BUILD)/tumblerix && dpkg-buildpackage -us -uc -b -j$(JOBS)
	lintian --fail-on error,warning $(DEB_BUILD)/*.changes
	@ls $(DEB_BUILD)/*.deb

# The package installed on this machine, tried, purged, installed and purged
# again (tests/tools/service/package_test.py says what it checks). As root,
# on a machine where it is not installed and no other suite runs meanwhile
# (CI's): while installed, every tshark there loads its dissectors.
package-test: deb
	python3 tests/tools/service/package_test.py $(DEB_BUILD)/tumblerix_*_$(shell dpkg --print-architecture).deb

# The lock (the protection domain, with its peer platform and monitoring)
# with the control panel in this terminal. As root every session runs in a
# network namespace of its own: it takes no port of this host and no other
# process reaches its ports. ISOLATE= runs it in the host's network instead
# (to capture it from another terminal, for example).
ISOLATE ?= --isolate
run: run-programs
	tools/panel/run-session $(ISOLATE) $(BUILD) pd

run-standalone: run-programs
	tools/panel/run-session $(ISOLATE) $(BUILD) standalone

# The same sessions with the control panel as a web page instead, no
# terminal needed: it prints the address to open and runs until Ctrl-C. The
# page is served on the host; the session is isolated as above.
# WEB sets where it listens (loopback; beyond it, run tumblerix-panel with
# --web-beyond-loopback and open the address with the token it prints).
WEB ?= 127.0.0.1:8080
run-web: run-programs
	tools/panel/run-session $(ISOLATE) $(BUILD) pd --web $(WEB)

run-web-standalone: run-programs
	tools/panel/run-session $(ISOLATE) $(BUILD) standalone --web $(WEB)

test: build
	cd $(BUILD) && $(CURDIR)/cmake/isolated $(CTEST)

test-sanitize:
	$(call configure,sanitize,$(SAN_BUILD))
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    $(CURDIR)/cmake/isolated $(CTEST)

test-ppc:
	$(call configure,ppc,$(PPC_BUILD))
	cmake --build $(PPC_BUILD) -j $(JOBS)
	cd $(PPC_BUILD) && $(CURDIR)/cmake/isolated $(CTEST)

# The suite under ThreadSanitizer: every threaded unit, and the programs that
# the end-to-end tests start. Reports of every process go to files under
# $(TSAN_BUILD)/tsan-reports, so one made by a program a test has killed
# fails the run too. Threads live until the process ends (nothing is torn
# down), so threads never joined are not reported. Address-space
# randomisation is off for the run (setarch -R): kernels with wide mmap
# randomisation place memory where this sanitizer cannot shadow it.
TSAN_REPORTS = $(abspath $(TSAN_BUILD))/tsan-reports
test-tsan:
	$(call configure,tsan,$(TSAN_BUILD))
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 exitcode=66 report_thread_leaks=0 \
	    second_deadlock_stack=1 log_path=$(TSAN_REPORTS)/report" \
	    setarch $(shell uname -m) -R $(CURDIR)/cmake/isolated $(CTEST)
	@if [ -n "$$(ls -A $(TSAN_REPORTS))" ]; then cat $(TSAN_REPORTS)/*; \
	    echo "ThreadSanitizer reports above"; exit 1; fi

# Benchmarks against their floors, in Release, in a network namespace of
# their own (they bind the fixed ports); prints one table, then the key's
# way to the lock from the terminal panel and from its web page beside the
# panel's pacing gap. The floods and the
# peer's full rate run with real-time throttling off where root can. BENCH_ARGS can set
# --rounds, --keys, --starts and --spread. bench-build only builds them (CI
# does, so they keep up with the code they measure).
bench-build:
	$(call configure,bench,$(BENCH_BUILD))
	cmake --build $(BENCH_BUILD) -j $(JOBS)

bench: bench-build
	cd $(BENCH_BUILD) && $(CURDIR)/cmake/isolated bench/tumblerix-bench $(BENCH_ARGS)
	$(CURDIR)/cmake/isolated python3 bench/panel_web_latency.py $(BENCH_BUILD)
	bench/wireshark-bench $(BENCH_BUILD)
	$(CURDIR)/cmake/isolated python3 bench/panel_web_attack.py $(BENCH_BUILD)
	$(REPORT_PYTHON3) bench/performance-report $(BENCH_BUILD) docs

# docs/performance.md and its plots are written from the run's table and raw
# samples, with Debian's matplotlib (cmake/install-deps ci).
REPORT_PYTHON3 = $(firstword $(wildcard /usr/bin/python3) python3)

# Every fuzz target for FUZZ_SECONDS each (default a minute), from its
# committed seeds in fuzz/corpus/<target>; what it learns stays in
# $(FUZZ_BUILD)/corpus. In a network namespace of its own, since the targets
# that run the PD runtime bind its fixed ports. A crash stops the run and
# leaves the input as $(FUZZ_BUILD)/crash-*.
FUZZ_TARGETS = reassemble_fuzz roundtrip_fuzz deserialise_fuzz dispatch_fuzz panel_fuzz
fuzz-smoke:
	$(call configure,fuzz,$(FUZZ_BUILD))
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)
	set -e; for t in $(FUZZ_TARGETS); do \
	    case $$t in panel_fuzz) len=256;; *) len=4096;; esac; \
	    mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	    $(CURDIR)/cmake/isolated $(FUZZ_BUILD)/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) \
	        -max_len=$$len -close_fd_mask=1 -print_final_stats=1 \
	        -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t; \
	done

# The flood test of the real pdTumblerix (tools/flood/tumblerix-flood.cpp): a
# million hostile datagrams on the ELI port, then a hundred thousand random
# key datagrams, then the checks that it still runs within its memory bound
# and answers; in a network namespace of its own, at most SOAK_SECONDS. Its
# flood on one CPU runs with real-time throttling off where root can switch
# it, as on the target (restored on every path: tools/support/rt_throttling.h).
# soak-sanitize runs it against the address-sanitizer build, whose shadow
# memory and quarantine the memory bound allows for.
SOAK_DATAGRAMS ?= 1000000
SOAK_KEYS      ?= 100000
SOAK_SECONDS   ?= 900
SOAK_FLOOD      = --datagrams $(SOAK_DATAGRAMS) --keys $(SOAK_KEYS) --max-seconds $(SOAK_SECONDS)
PD_PROGRAM      = host/cpu/pdTumblerix/src-gen/pdTumblerix
soak: build
	$(CURDIR)/cmake/isolated $(BUILD)/tools/tumblerix-flood --program $(BUILD)/$(PD_PROGRAM) \
	    $(SOAK_FLOOD)

soak-sanitize:
	$(call configure,sanitize,$(SAN_BUILD))
	cmake --build $(SAN_BUILD) -j $(JOBS) --target pdTumblerix tumblerix-flood
	ASAN_OPTIONS=quarantine_size_mb=64 $(CURDIR)/cmake/isolated $(SAN_BUILD)/tools/tumblerix-flood \
	    --program $(SAN_BUILD)/$(PD_PROGRAM) $(SOAK_FLOOD) --slack-mib 512

# Both locks with each platform call they make failing with each error the
# system lists for it, once, for two seconds and at random, at start-up and
# while driven by keys and status requests: one row per case that is a
# fault (spin, hang, silent stop, flood, lost count, an unclear or abnormal
# end), the table of every outcome written into docs/reliability.md, exit 1
# on any fault. Each case in a network namespace of its own, FAULT_JOBS at
# once (one at a time without root). The suite runs a short pass of it.
FAULT_JOBS ?= 24
FAULT_MATRIX = tests/faults/fault_matrix --pd $(PD_PROGRAM) --standalone standalone/Tumblerix \
	--library tools/support/libtumblerix_fault_inject.so
.PHONY: faults
faults: build
	cd $(BUILD) && $(CURDIR)/cmake/isolated $(FAULT_MATRIX) --all --jobs $(FAULT_JOBS) \
	    --doc $(CURDIR)/docs/reliability.md --commit $(shell git rev-parse --short=12 HEAD)

# Every command block of README.md and docs/*.md run as written, each in a
# network namespace of its own, and every relative link and anchor checked
# (tests/docs/docs_check.py describes the convention). The blocks use the
# release build.
DOCS_TIMEOUT ?= 60
.PHONY: docs-check
docs-check: build
	python3 tests/docs/docs_check.py --timeout $(DOCS_TIMEOUT)

# Tracked sources and new ones not yet added (ignored files excluded).
SOURCES = $(shell git ls-files --cached --others --exclude-standard '*.cpp' '*.h')

format:
	clang-format -i $(SOURCES)

format-check:
	clang-format --dry-run --Werror $(SOURCES)

clean:
	rm -rf build compile_commands.json

# The Wireshark dissectors (ELI, the control panel, monitoring) into the
# user's personal Lua plugin folder, where Wireshark and tshark load them at
# start. tools/wireshark/capture-session captures a session to open with them.
WIRESHARK_PLUGINS ?= $(HOME)/.local/lib/wireshark/plugins
.PHONY: install-wireshark-plugin
install-wireshark-plugin:
	install -d $(WIRESHARK_PLUGINS)
	install -m 644 tools/wireshark/tumblerix.lua $(WIRESHARK_PLUGINS)/tumblerix.lua
	@echo "installed in $(WIRESHARK_PLUGINS); Wireshark loads it at its next start"
