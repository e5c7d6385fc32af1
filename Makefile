# A thin front to CMake. `make tool` builds the quarvelix command and the library;
# `make test` builds and tests both architectures; `make demo` runs curl under faults.
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

.PHONY: all deps tool build build-x86_64 build-i386 test test-x86_64 test-i386 sanitize fuzz bench demo deb install clean

all: build

deps:
	@scripts/install-deps

# The command (build/x86_64/bin/quarvelix) and the library it preloads, nothing else.
tool: deps
	@cmake -S . -B $(BUILD)/x86_64 $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)/x86_64 -j$(JOBS) --target quarvelix quarvelix_cli demo_server -- --no-print-directory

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

# Sanitizer runs (x86_64). AddressSanitizer and UndefinedBehaviorSanitizer: the core and
# unit tests, and the preload tests with the sanitizer runtime preloaded ahead of the
# instrumented library. ThreadSanitizer: the core, the runtime and the hooks through
# the unit tests (the stress test among them). The alignment check stays off: the shared
# records put 64-bit fields at offsets that are multiples of 4 by design, which x86 reads
# fine. The command's tests preload the library without a runtime, so they stay out.
ASAN_FLAGS = -fsanitize=address,undefined -fno-sanitize=alignment -fno-sanitize-recover=all -fno-omit-frame-pointer
TSAN_FLAGS = -fsanitize=thread -fno-omit-frame-pointer
sanitize: deps
	@cmake -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="$(ASAN_FLAGS)" -DCMAKE_C_FLAGS="$(ASAN_FLAGS)" \
	  -DQUARVELIX_SANITIZER_RUNTIME=$$($(CXX) -print-file-name=libasan.so) >/dev/null
	@cmake --build $(BUILD)/asan -j$(JOBS)
	@cd $(BUILD)/asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j$(JOBS) -LE "cli|unsanitized"
	@cmake -S . -B $(BUILD)/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" -DCMAKE_C_FLAGS="$(TSAN_FLAGS)" >/dev/null
	@cmake --build $(BUILD)/tsan -j$(JOBS)
	@cd $(BUILD)/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j$(JOBS) -LE "cli|preload|unsanitized"

# libFuzzer runs of every target, FUZZ_SECONDS each; new inputs stay in the build tree.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = client_hello event_log payload_transform config_resolution record_validation recording_reader dns_query
fuzz: deps
	@cmake -S . -B $(BUILD)/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DQUARVELIX_BUILD_TESTS=OFF -DQUARVELIX_FUZZ=ON \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=alignment" >/dev/null
	@cmake --build $(BUILD)/fuzz -j$(JOBS) --target $(addsuffix _fuzz,$(FUZZ_TARGETS))
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(BUILD)/fuzz/corpus/$$t && \
	  $(BUILD)/fuzz/tests/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) \
	    $(BUILD)/fuzz/corpus/$$t tests/fuzz/corpus/$$t || exit 1; done

# Google Benchmark of the core's per-call work, then the side-by-side measurements of
# docs/benchmarks.md: the report and its picture land in $(BUILD)/bench/report.
bench: deps
	@cmake -S . -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release -DQUARVELIX_BUILD_TESTS=OFF -DQUARVELIX_BENCH=ON >/dev/null
	@cmake --build $(BUILD)/bench -j$(JOBS) --target core_bench stream_bench quarvelix_cli
	@$(BUILD)/bench/bench/core_bench
	@mkdir -p $(BUILD)/bench/report
	@$(BUILD)/bench/bench/stream_bench --out $(BUILD)/bench/report
	@gnuplot -e "dir='$(BUILD)/bench/report'; out='$(BUILD)/bench/report/benchmarks.png'" bench/benchmarks.gp \
	  && echo "report: $(BUILD)/bench/report/report.md, picture: $(BUILD)/bench/report/benchmarks.png"

demo: tool
	@scripts/demo $(BUILD)/x86_64

# A Debian package (CPack) of what make install installs, under /usr, the Python package
# where Debian's python3 looks: $(BUILD)/deb/quarvelix_VERSION_amd64.deb, built with nothing
# but what it holds.
deb: deps
	@cmake -S . -B $(BUILD)/deb $(CMAKE_FLAGS) -DQUARVELIX_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)/deb -j$(JOBS) -- --no-print-directory
	@cd $(BUILD)/deb && { cpack -G DEB >cpack.log || { cat cpack.log; exit 1; }; } && \
	  sed -n 's/^CPack: - package: \(.*\) generated\./\1/p' cpack.log

install: build-x86_64
	@cmake --install $(BUILD)/x86_64 --prefix $(or $(PREFIX),/usr/local)

clean:
	@rm -rf $(BUILD)
