# make            builds build/ovela-desktop
# make run        sets up, builds and starts the host (it opens the browser)
# make test       sets up, builds and runs every test
# make package    builds the .tar.gz archive and the .deb
# make install PREFIX=...   installs under PREFIX (default /usr/local)
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build bootstrap run test unit-test web-test sanitize-test tsan-test package install bench soak format clean

all: build

bootstrap:
	@./scripts/bootstrap

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: bootstrap build
	./$(BUILD)/ovela-desktop

test: bootstrap build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	./scripts/web-tests $(BUILD)

# The unit and binary tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize-test: bootstrap
	cmake -S . -B build-asan -G Ninja -DOVELA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

tsan-test: bootstrap
	cmake -S . -B build-tsan -G Ninja -DOVELA_TSAN=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

package: bootstrap build
	cd $(BUILD) && cpack

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

bench: bootstrap build
	./bench/run $(BUILD)

# The long reliability run; .ci/run has the short one.
soak: bootstrap build
	./scripts/ci-reliability --soak $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) build-asan build-tsan
