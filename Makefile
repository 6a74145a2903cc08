# The two commands: `make run` and `make test`. Both install what is missing first.
# `make release` builds the configuration users get (in its own folder) and runs the C++ unit tests there.
BUILD_DIR ?= build
RELEASE_DIR ?= build-release
JOBS ?= $(shell nproc)

.PHONY: run test build release deps bench clean

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/quillfen-client

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The whole-program and web interface tests are left to `make test`: the web tests do not depend on the
# C++ build type, and one run of the real window is enough.
release: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	cd $(RELEASE_DIR) && ctest --output-on-failure -j $(JOBS) -LE '^(whole-program|web)$$'

bench: build
	bash bench/run $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(RELEASE_DIR)
