# make run   installs what is missing, builds, and starts the program
# make test  installs what is missing, builds, and runs every test
# make lint  checks the C++ formatting (clang-format) and the web interface (ESLint); part of make test
# make sanitize  the backup service's tests under ASan/UBSan and TSan (also part of make test)
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps web build test lint sanitize run bench clean

all: build

deps:
	bash scripts/install-deps.sh

web: deps
	bash scripts/build-web.sh

build: web
	cmake -S . -B $(BUILD_DIR) -G Ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	bash scripts/test.sh $(BUILD_DIR)

lint: deps
	bash scripts/lint.sh

sanitize: deps
	bash scripts/sanitize.sh $(BUILD_DIR)

run: build
	bash scripts/run.sh $(BUILD_DIR)

bench: build
	bash scripts/bench.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-tsan dist
