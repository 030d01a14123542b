# Entry points: make build | make test | make demo | make fuzz | make soak | make reliability
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup build test demo clean fuzz soak reliability image image-check tidy

setup:
	./scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# all-MiniLM-L6-v2 from the Hugging Face Hub; the bundled random-weight model when the Hub cannot be reached.
demo: build
	./scripts/demo.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)

# Every libFuzzer target (clang, ASan+UBSan, in build-fuzz/) for FUZZ_SECONDS each.
FUZZ_SECONDS ?= 60
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./scripts/fuzz.sh

# wrk with 64 connections over every route for SOAK_SECONDS; SOAK_BINARY picks the server build.
SOAK_SECONDS ?= 60
SOAK_BINARY ?= $(BUILD_DIR)/tavrin
soak:
	SOAK_SECONDS=$(SOAK_SECONDS) SOAK_BINARY=$(SOAK_BINARY) ./scripts/soak.sh

# Faults, failed requests and idle connections, one line per check.
reliability:
	TAVRIN_BINARY_DIR=$(BUILD_DIR) ./scripts/reliability.sh

# The server image from the working tree (docker, podman or buildah; needs root for buildah).
image:
	./scripts/image.sh

# Runs the built image as a container runtime would and checks deploy/ against it.
image-check:
	./scripts/image_check.sh

# clang-tidy (.clang-tidy) over src/ and onnxruntime/src with the build's compile commands; fails on any finding.
tidy:
	TIDY_BUILD_DIR=$(BUILD_DIR) ./scripts/tidy.sh
