# Every target installs missing packages first, so a fresh machine needs only `make test`.
.PHONY: deps configure build test format check-format run run-core clean

deps:
	./scripts/install-deps

configure: deps
	cmake --preset default

build: configure
	cmake --build --preset default

test: build
	ctest --preset default

# The tracked C++ sources, laid out by .clang-format at the top of the tree.
FORMAT_FILES = git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp'

format: deps
	$(FORMAT_FILES) | xargs -0 clang-format -i

check-format: deps
	$(FORMAT_FILES) | xargs -0 clang-format --dry-run --Werror

RUN_HOME := build/run-home
RUN_WWW := build/run-www

# The whole client as a new user meets it, in namespaces of its own (root only); Ctrl-C ends it.
run: build
	@/usr/bin/python3 scripts/zyvra_sandbox.py . build

# The core alone on the example configuration, in a home folder of its own, with the small web
# origin its hints fetch; Ctrl-C ends both.
run-core: build
	mkdir -p $(RUN_HOME) $(RUN_WWW)
	cp build/geoip/GeoIP2-Country.mmdb $(RUN_HOME)/
	echo "Hello from the web origin on 127.0.0.1:8000." > $(RUN_WWW)/index.html
	@echo "HTTP proxy 127.0.0.1:7890, SOCKS 127.0.0.1:7891, DNS 127.0.0.1:5353. Try:"
	@echo "  curl -x http://127.0.0.1:7890 http://127.0.0.1:8000/"
	@echo "  curl --socks5-hostname 127.0.0.1:7891 http://127.0.0.1:8000/"
	@echo "  dig @127.0.0.1 -p 5353 example.com"
	@/usr/bin/python3 -m http.server 8000 --bind 127.0.0.1 --directory $(RUN_WWW) \
	  >/dev/null 2>&1 & origin=$$!; \
	  trap 'kill $$origin 2>/dev/null' EXIT; \
	  ./build/bin/tarvonic run -c core/examples/local.toml -d $(RUN_HOME)

clean:
	rm -rf build build-release build-asan-desktop
