// A loopback HTTP/1.1 server for the QUIC tests, on Go's standard server.
//
//	GET  /hello            "hello from loopback\n"
//	GET  /bytes?n=N&seed=S N pseudo-random bytes; header X-Sha256 holds their SHA-256 in hex
//	POST /sha256           the SHA-256 of the request body in hex
//
// It prints "ready <address>" once it listens.
package main

import (
	"crypto/sha256"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"math/rand"
	"net"
	"net/http"
	"os"
	"strconv"
)

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "TCP address to listen on")
	flag.Parse()
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		fmt.Fprintln(os.Stderr, "listen:", err)
		os.Exit(1)
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/hello", func(w http.ResponseWriter, r *http.Request) {
		io.WriteString(w, "hello from loopback\n")
	})
	mux.HandleFunc("/bytes", func(w http.ResponseWriter, r *http.Request) {
		n, err := strconv.Atoi(r.URL.Query().Get("n"))
		if err != nil || n < 0 || n > 256<<20 {
			http.Error(w, "bad n", http.StatusBadRequest)
			return
		}
		seed, _ := strconv.ParseInt(r.URL.Query().Get("seed"), 10, 64)
		body := make([]byte, n)
		rand.New(rand.NewSource(seed)).Read(body)
		sum := sha256.Sum256(body)
		w.Header().Set("X-Sha256", hex.EncodeToString(sum[:]))
		w.Header().Set("Content-Length", strconv.Itoa(n))
		w.Write(body)
	})
	mux.HandleFunc("/sha256", func(w http.ResponseWriter, r *http.Request) {
		h := sha256.New()
		if _, err := io.Copy(h, r.Body); err != nil {
			http.Error(w, err.Error(), http.StatusBadRequest)
			return
		}
		io.WriteString(w, hex.EncodeToString(h.Sum(nil)))
	})
	fmt.Printf("ready %s\n", ln.Addr())
	os.Stdout.Sync()
	http.Serve(ln, mux)
}
