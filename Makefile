# The two entry points of the project: `make run` and `make test`.
BUILD ?= build
JOBS  ?= $(shell nproc)
MACHINE ?= $(CURDIR)/machine

.PHONY: deps configure build run test clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -Wno-dev >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-machine $(BUILD) $(MACHINE)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

clean:
	rm -rf $(BUILD)
