# Front door: build, run and test the lock. Each target configures what it
# needs, so a fresh clone needs nothing else.
JOBS      ?= $(shell nproc)
BUILD     ?= build/release
SAN_BUILD ?= build/sanitize
PPC_BUILD ?= build/ppc
CMAKE_GEN  = $(shell command -v ninja >/dev/null && echo -G Ninja)
CTEST      = ctest --output-on-failure -j $(JOBS)

.PHONY: all build run run-standalone test test-sanitize test-ppc format format-check clean

all: build

build:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)
	@ln -sf $(BUILD)/compile_commands.json compile_commands.json

# The lock with the control panel in this terminal.
run: build
	tools/run-session $(BUILD) standalone

run-standalone: build
	tools/run-session $(BUILD) standalone

test: build
	cd $(BUILD) && $(CURDIR)/cmake/isolated $(CTEST)

test-sanitize:
	cmake -S . -B $(SAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUMBLERIX_SANITIZE=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    $(CURDIR)/cmake/isolated $(CTEST)

test-ppc:
	cmake -S . -B $(PPC_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/powerpc-linux-gnu.cmake
	cmake --build $(PPC_BUILD) -j $(JOBS)
	cd $(PPC_BUILD) && $(CURDIR)/cmake/isolated $(CTEST)

# Tracked sources and new ones not yet added (ignored files excluded).
SOURCES = $(shell git ls-files --cached --others --exclude-standard '*.cpp' '*.h')

format:
	clang-format -i $(SOURCES)

format-check:
	clang-format --dry-run --Werror $(SOURCES)

clean:
	rm -rf build compile_commands.json
