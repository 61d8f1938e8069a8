# The two entry points of the project: `make run` and `make test`.
BUILD ?= build
JOBS  ?= $(shell nproc)
# Most tests wait on booted machines more than they compute: on a machine of
# 2 cores four at a time took 25 min where two at a time took 32.
TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n < 4 ? 4 : n )))
MACHINE ?= $(CURDIR)/machine

.PHONY: deps configure build run test test-long clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -Wno-dev >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-machine $(BUILD) $(MACHINE)

# Every test but the full counts of the long walks (label "long"), which CI
# runs as a sample; `make test-long` runs the full counts.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 900 -LE long

test-long: build
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) -L long

clean:
	rm -rf $(BUILD)
