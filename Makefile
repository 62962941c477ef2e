# Every target installs missing packages first, so a fresh machine needs only `make test`.
.PHONY: deps configure build test run clean

deps:
	./scripts/install-deps

configure: deps
	cmake --preset default

build: configure
	cmake --build --preset default

test: build
	ctest --preset default

RUN_HOME := build/run-home

# The core on the example configuration, in a home folder of its own; Ctrl-C ends it.
run: build
	mkdir -p $(RUN_HOME)
	cp build/geoip/GeoIP2-Country.mmdb $(RUN_HOME)/
	@echo "HTTP proxy 127.0.0.1:7890, SOCKS 127.0.0.1:7891, DNS 127.0.0.1:5353. Try:"
	@echo "  curl -x http://127.0.0.1:7890 http://127.0.0.1:8000/"
	@echo "  curl --socks5-hostname 127.0.0.1:7891 http://127.0.0.1:8000/"
	@echo "  dig @127.0.0.1 -p 5353 example.com"
	./build/bin/tarvonic run -c core/examples/local.toml -d $(RUN_HOME)

clean:
	rm -rf build build-release build-asan-desktop
