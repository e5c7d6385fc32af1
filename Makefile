# A thin front to CMake. `make test` builds and tests both architectures; `make demo`
# runs a small program with the library preloaded.
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

.PHONY: all deps build build-x86_64 build-i386 test test-x86_64 test-i386 demo install clean

all: build

deps:
	@scripts/install-deps

build: build-x86_64 build-i386

build-x86_64: deps
	@cmake -S . -B $(BUILD)/x86_64 $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)/x86_64 -j$(JOBS)

build-i386: deps
	@cmake -S . -B $(BUILD)/i386 $(CMAKE_FLAGS) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/i386-linux-gnu.cmake >/dev/null
	@cmake --build $(BUILD)/i386 -j$(JOBS)

test-x86_64: build-x86_64
	@cd $(BUILD)/x86_64 && ctest --output-on-failure -j$(JOBS)

test-i386: build-i386
	@cd $(BUILD)/i386 && ctest --output-on-failure -j$(JOBS)

test: test-x86_64 test-i386

demo: build-x86_64
	@scripts/demo $(BUILD)/x86_64

install: build-x86_64
	@cmake --install $(BUILD)/x86_64 --prefix $(or $(PREFIX),/usr/local)

clean:
	@rm -rf $(BUILD)
