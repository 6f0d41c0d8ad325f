# make run   installs what building and running need, builds, and starts the program
# make test  installs that and what the tests need, builds, and runs every test
# make lint  checks the C++ formatting (clang-format) and the web interface (ESLint); part of make test
# make sanitize  the backup service's tests under ASan/UBSan and TSan (also part of make test)
# WERROR=ON turns the C++ build's warnings into errors (CI's build does).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
WERROR ?= OFF
# The set of Debian packages to install (scripts/install-deps.sh), and the build's own options.
DEPS = run
CONFIG =

.PHONY: all deps web build test lint sanitize run bench clean

all: build

test lint bench sanitize: DEPS = test
test bench: CONFIG = -DKESTRO_BUILD_TESTS=ON -DKESTRO_BUILD_BENCHMARKS=ON

deps:
	bash scripts/install-deps.sh $(DEPS)

web: deps
	bash scripts/build-web.sh

build: web
	cmake -S . -B $(BUILD_DIR) -G Ninja -DKESTRO_WERROR=$(WERROR) $(CONFIG)
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	KESTRO_WERROR=$(WERROR) JOBS=$(JOBS) bash scripts/test.sh $(BUILD_DIR)

lint: deps
	bash scripts/lint.sh

sanitize: deps
	KESTRO_WERROR=$(WERROR) bash scripts/sanitize.sh $(BUILD_DIR)

run: build
	bash scripts/run.sh $(BUILD_DIR)

bench: build
	bash scripts/bench.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-tsan dist
