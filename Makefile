# The two commands of the README's Quick start.
JOBS ?= $(shell nproc)

.PHONY: run test deps

deps:
	sh scripts/deps.sh

# Release build, then a main job of the tool.
run: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZ_TESTS=OFF
	cmake --build build/release -j $(JOBS)
	sh scripts/demo.sh build/release/src/opt/vzdd/vzdd

# Every test, in a plain build and under AddressSanitizer + UBSan.
test: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/test -j $(JOBS)
	ctest --test-dir build/test -j $(JOBS) --output-on-failure
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVZ_SANITIZE=ON
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/asan -j $(JOBS) --output-on-failure
