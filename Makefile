# Front door of the project. `make run` and `make test` do all the set-up on a
# fresh Debian 12 machine.
BUILD      ?= build/release
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
RUN_DIR    ?= $(BUILD)/run

.PHONY: all deps build test run bench test-sanitize test-tsan clean

all: build

deps:
	scripts/install-deps

define configure
	@if [ ! -f $(1)/build.ninja ]; then \
	  cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=$(2) $(3) $(CMAKE_ARGS); fi
endef

build: deps
	$(call configure,$(BUILD),Release,)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The scratch node's configuration is generated once, with its meta directory
# inside $(RUN_DIR) and without the usage report; its two ports are set at
# each start, on loopback unless RUN_HTTP / RUN_TCP say otherwise.
RUN_HTTP ?= 127.0.0.1:8091
RUN_TCP  ?= 127.0.0.1:8089
run: build
	@mkdir -p $(RUN_DIR)
	@[ -f $(RUN_DIR)/korvand-meta.conf ] || \
	  ZOZORUVU_META_DIR=$(abspath $(RUN_DIR))/meta ZOZORUVU_REPORTING_DISABLED=true \
	  $(BUILD)/bin/korvand-meta config > $(RUN_DIR)/korvand-meta.conf
	@echo "korvand-meta: single-server meta node"
	@echo "  HTTP API:      http://$(RUN_HTTP)   (try: curl http://$(RUN_HTTP)/ping)"
	@echo "  cluster port:  $(RUN_TCP)"
	@echo "  data:          $(abspath $(RUN_DIR))/meta"
	@echo "  stop:          Ctrl-C (SIGINT) or SIGTERM; a second signal forces the exit"
	ZOZORUVU_META_HTTP_BIND_ADDRESS=$(RUN_HTTP) ZOZORUVU_META_BIND_ADDRESS=$(RUN_TCP) \
	  $(BUILD)/bin/korvand-meta run -single-server -config $(RUN_DIR)/korvand-meta.conf

bench: build
	@set -e; for b in $(BUILD)/bench/*; do [ -x "$$b" ] && "$$b"; done; true

test-sanitize: deps
	$(call configure,build/sanitize,RelWithDebInfo,-DKORVAND_SANITIZE=address)
	cmake --build build/sanitize -j $(JOBS)
	cd build/sanitize && ctest --output-on-failure -j $(JOBS) --timeout 900

test-tsan: deps
	$(call configure,build/tsan,RelWithDebInfo,-DKORVAND_SANITIZE=thread)
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/cmake/tsan.supp $(TSAN_OPTIONS)" \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

clean:
	rm -rf build
