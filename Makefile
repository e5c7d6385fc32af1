# A thin front to CMake. `make test` builds and tests both architectures; `make demo`
# runs a small program with the library preloaded.
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

.PHONY: all deps build build-x86_64 build-i386 test test-x86_64 test-i386 sanitize fuzz bench demo install clean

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

# The core and unit tests under AddressSanitizer and UndefinedBehaviorSanitizer (the
# preload tests are left out: a sanitizer runtime must be first in the link order).
# The alignment check stays off: the shared records put 64-bit fields at offsets that
# are multiples of 4 by design, which x86 reads fine.
sanitize: deps
	@cmake -S . -B $(BUILD)/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize=alignment -fno-sanitize-recover=all -fno-omit-frame-pointer" \
	  -DCMAKE_C_FLAGS="-fsanitize=address,undefined" >/dev/null
	@cmake --build $(BUILD)/sanitize -j$(JOBS)
	@cd $(BUILD)/sanitize && ctest --output-on-failure -j$(JOBS) -LE preload

# libFuzzer runs of every target, FUZZ_SECONDS each; new inputs stay in the build tree.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = client_hello event_log payload_transform config_resolution record_validation
fuzz: deps
	@cmake -S . -B $(BUILD)/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DQUARVELIX_BUILD_TESTS=OFF -DQUARVELIX_FUZZ=ON \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=alignment" >/dev/null
	@cmake --build $(BUILD)/fuzz -j$(JOBS) --target $(addsuffix _fuzz,$(FUZZ_TARGETS))
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(BUILD)/fuzz/corpus/$$t && \
	  $(BUILD)/fuzz/tests/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) \
	    $(BUILD)/fuzz/corpus/$$t tests/fuzz/corpus/$$t || exit 1; done

bench: deps
	@cmake -S . -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release -DQUARVELIX_BUILD_TESTS=OFF -DQUARVELIX_BENCH=ON >/dev/null
	@cmake --build $(BUILD)/bench -j$(JOBS) --target core_bench stream_bench
	@$(BUILD)/bench/bench/core_bench
	@$(BUILD)/bench/bench/stream_bench

demo: build-x86_64
	@scripts/demo $(BUILD)/x86_64

install: build-x86_64
	@cmake --install $(BUILD)/x86_64 --prefix $(or $(PREFIX),/usr/local)

clean:
	@rm -rf $(BUILD)
