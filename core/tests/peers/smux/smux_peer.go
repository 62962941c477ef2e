// A relay for the core's smux tests: TLS server, smux version 1 server sessions, each stream
// relayed to a loopback TCP target with half-close passed through. Events go to a file, one a
// line, for the tests to read; the port it listens on goes to the ready file. It ends on SIGTERM.
package main

import (
	"crypto/tls"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/xtaci/smux"
)

var (
	events   *os.File
	eventsMu sync.Mutex
)

func event(format string, args ...interface{}) {
	eventsMu.Lock()
	defer eventsMu.Unlock()
	if events != nil {
		fmt.Fprintf(events, format+"\n", args...)
		events.Sync()
	}
}

// One trojanx frame: the five-byte tag, a big-endian length and the params.
func readFrame(r io.Reader) ([]byte, error) {
	var head [7]byte
	if _, err := io.ReadFull(r, head[:]); err != nil {
		return nil, err
	}
	if string(head[:5]) != "foliv" {
		return nil, errors.New("invalid trojanx header")
	}
	params := make([]byte, binary.BigEndian.Uint16(head[5:]))
	if _, err := io.ReadFull(r, params); err != nil {
		return nil, err
	}
	return params, nil
}

type request struct {
	command  uint64
	addrType uint64
	address  []byte
	port     uint64
	version  string // field 1 of a mux request, field 12 otherwise
	password string
}

func readVarint(b []byte) (uint64, int, error) {
	var v uint64
	for i := 0; i < len(b) && i < 10; i++ {
		v |= uint64(b[i]&0x7f) << (7 * uint(i))
		if b[i] < 0x80 {
			return v, i + 1, nil
		}
	}
	return 0, 0, errors.New("bad varint")
}

// Reads the few fields the relay needs out of the protobuf params; skips the rest.
func parseParams(b []byte) (request, error) {
	var req request
	for len(b) > 0 {
		key, n, err := readVarint(b)
		if err != nil {
			return req, err
		}
		b = b[n:]
		field, wire := key>>3, key&7
		switch wire {
		case 0:
			v, n, err := readVarint(b)
			if err != nil {
				return req, err
			}
			b = b[n:]
			switch field {
			case 2:
				req.command = v
			case 3:
				req.addrType = v
			case 5:
				req.port = v
			}
		case 2:
			l, n, err := readVarint(b)
			if err != nil || uint64(len(b)-n) < l {
				return req, errors.New("bad length")
			}
			v := b[n : n+int(l)]
			b = b[n+int(l):]
			switch field {
			case 1:
				req.password = string(v)
			case 4:
				req.address = append([]byte(nil), v...)
			case 12:
				req.version = string(v)
			}
		case 5:
			if len(b) < 4 {
				return req, errors.New("short fixed32")
			}
			b = b[4:]
		case 1:
			if len(b) < 8 {
				return req, errors.New("short fixed64")
			}
			b = b[8:]
		default:
			return req, errors.New("bad wire type")
		}
	}
	return req, nil
}

func (r request) target() string {
	switch {
	case r.addrType == 3:
		return net.JoinHostPort(string(r.address), fmt.Sprint(r.port))
	case len(r.address) == 4 || len(r.address) == 16:
		return net.JoinHostPort(net.IP(r.address).String(), fmt.Sprint(r.port))
	}
	return ""
}

type halfCloser interface {
	CloseWrite() error
}

// Both directions; the end of one side's data ends the other side's sending only.
func relay(stream *smux.Stream, target net.Conn) {
	done := make(chan struct{})
	go func() {
		io.Copy(target, stream)
		if hc, ok := target.(halfCloser); ok {
			hc.CloseWrite()
		}
		close(done)
	}()
	io.Copy(stream, target)
	<-done
	target.Close()
	stream.Close()
}

func serveStream(stream *smux.Stream, mode, fixedTarget string, session int) {
	target := fixedTarget
	if mode == "trojanx" {
		params, err := readFrame(stream)
		if err != nil {
			event("stream-error %d %d %v", session, stream.ID(), err)
			stream.Close()
			return
		}
		req, err := parseParams(params)
		if err != nil {
			event("stream-error %d %d %v", session, stream.ID(), err)
			stream.Close()
			return
		}
		target = req.target()
		event("stream %d %d cmd=%d target=%s password=%s", session, stream.ID(), req.command,
			target, req.password)
	} else {
		event("stream %d %d", session, stream.ID())
	}
	conn, err := net.DialTimeout("tcp", target, 5*time.Second)
	if err != nil {
		event("stream-error %d %d %v", session, stream.ID(), err)
		stream.Close()
		return
	}
	relay(stream, conn)
	event("stream-end %d %d", session, stream.ID())
}

// Without multiplexing: the TLS connection itself goes to the target, for comparison.
func serveTLS(conn net.Conn, target string) {
	defer conn.Close()
	out, err := net.DialTimeout("tcp", target, 5*time.Second)
	if err != nil {
		return
	}
	defer out.Close()
	done := make(chan struct{})
	go func() {
		io.Copy(out, conn)
		out.(halfCloser).CloseWrite()
		close(done)
	}()
	io.Copy(conn, out)
	<-done
}

func serveConn(conn net.Conn, mode, target string, session int) {
	defer conn.Close()
	if mode == "tls" {
		serveTLS(conn, target)
		return
	}
	if mode == "trojanx" {
		conn.SetReadDeadline(time.Now().Add(10 * time.Second))
		params, err := readFrame(conn)
		if err != nil {
			event("session-error %d %v", session, err)
			return
		}
		req, err := parseParams(params)
		if err != nil {
			event("session-error %d %v", session, err)
			return
		}
		conn.SetReadDeadline(time.Time{})
		event("session %d cmd=%d type=%d target=%s version=%s", session, req.command,
			req.addrType, string(req.address), req.password)
	} else {
		event("session %d", session)
	}
	mux, err := smux.Server(conn, smux.DefaultConfig())
	if err != nil {
		event("session-error %d %v", session, err)
		return
	}
	defer mux.Close()
	for {
		stream, err := mux.AcceptStream()
		if err != nil {
			event("session-end %d", session)
			return
		}
		go serveStream(stream, mode, target, session)
	}
}

func main() {
	certFile := flag.String("cert", "", "PEM certificate")
	keyFile := flag.String("key", "", "PEM private key")
	listen := flag.String("listen", "127.0.0.1:0", "listen address")
	mode := flag.String("mode", "raw",
		"raw: every stream goes to -target; trojanx: headers say; tls: no smux, connections go to -target")
	target := flag.String("target", "", "target of every stream in raw mode")
	eventsPath := flag.String("events", "", "file that receives one line per event")
	readyPath := flag.String("ready", "", "file that receives the listening port")
	flag.Parse()

	if *eventsPath != "" {
		f, err := os.OpenFile(*eventsPath, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o600)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		events = f
	}
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	ln, err := tls.Listen("tcp", *listen, &tls.Config{Certificates: []tls.Certificate{cert}})
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	// Written whole under another name first, so a reader never sees part of it.
	port := fmt.Sprintf("%d\n", ln.Addr().(*net.TCPAddr).Port)
	if err := os.WriteFile(*readyPath+".tmp", []byte(port), 0o600); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if err := os.Rename(*readyPath+".tmp", *readyPath); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}

	session := 0
	for {
		conn, err := ln.Accept()
		if err != nil {
			if strings.Contains(err.Error(), "closed") {
				return
			}
			continue
		}
		session++
		go serveConn(conn, *mode, *target, session)
	}
}
