# Every target installs missing packages first, so a fresh machine needs only `make test`.
.PHONY: deps configure build test test-asan-desktop run clean

deps:
	./scripts/install-deps

configure: deps
	cmake --preset default

build: configure
	cmake --build --preset default

test: build test-asan-desktop
	ctest --preset default

# Zyvra and the UI library under AddressSanitizer, through the forced sign-outs.
test-asan-desktop: deps
	cmake --preset asan-desktop
	cmake --build --preset asan-desktop
	ctest --preset asan-desktop

RUN_HOME := build/run-home

# The core on the example configuration, in a home folder of its own; Ctrl-C ends it.
run: build
	mkdir -p $(RUN_HOME)
	cp -n core/tests/fixtures/geoip/GeoIP2-Country.mmdb $(RUN_HOME)/ 2>/dev/null || true
	@echo "HTTP proxy 127.0.0.1:7890, SOCKS 127.0.0.1:7891, DNS 127.0.0.1:5353. Try:"
	@echo "  curl -x http://127.0.0.1:7890 http://127.0.0.1:8000/"
	@echo "  curl --socks5-hostname 127.0.0.1:7891 http://127.0.0.1:8000/"
	@echo "  dig @127.0.0.1 -p 5353 example.com"
	./build/bin/tarvonic run -c core/examples/local.toml -d $(RUN_HOME)

clean:
	rm -rf build build-release build-asan-desktop
