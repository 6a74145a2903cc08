# The two commands: `make run` and `make test`. Both install what is missing first.
# `make release` builds the configuration users get (in its own folder) and runs the C++ unit tests there.
# `make sanitize` builds the C++ unit tests with the address and undefined-behaviour sanitizers (in its own
# folder) and runs them there; any finding fails the run.
BUILD_DIR ?= build
RELEASE_DIR ?= build-release
SANITIZE_DIR ?= build-sanitize
JOBS ?= $(shell nproc)

.PHONY: run test build release sanitize deps bench clean

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/quillfen-client

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure --timeout 600 -j $(JOBS)

# The whole-program and web interface tests are left to `make test`: the web tests do not depend on the
# C++ build type, and one run of the real window is enough.
release: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	cd $(RELEASE_DIR) && ctest --output-on-failure --timeout 600 -j $(JOBS) -LE '^(whole-program|web)$$'

# Only the unit tests: -O1 with line tables keeps the build lean, and undefined behaviour stops the test
# that meets it instead of printing a line nobody reads. The sanitizers' instrumentation makes GCC report
# uninitialised reads inside the standard library's own headers (<regex>, <functional>) that are not there.
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined \
	-Wno-maybe-uninitialized
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O1 -g1 -DNDEBUG' \
		-DCMAKE_CXX_FLAGS='$(SANITIZE_FLAGS)' -DQUILLFEN_BENCHMARKS=OFF
	$(SANITIZE_ENV) cmake --build $(SANITIZE_DIR) -j $(JOBS) --target unit_tests
	cd $(SANITIZE_DIR) && $(SANITIZE_ENV) ctest --output-on-failure --timeout 600 -j $(JOBS) -LE '^(whole-program|web)$$'

bench: build
	bash bench/run $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(RELEASE_DIR) $(SANITIZE_DIR)
