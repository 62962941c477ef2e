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

run: build
	./build/bin/tarvonic check -c core/examples/local.toml

clean:
	rm -rf build build-release
