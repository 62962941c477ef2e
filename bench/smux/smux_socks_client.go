// Go's smux client as a local SOCKS5 proxy, for bench/smux/run: every CONNECT becomes one stream
// of one smux session over TLS to the relay, each opened with the relay's trojanx frame, as the
// core's smux outbound does. The port it listens on goes to the ready file; it ends on SIGTERM.
package main

import (
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"time"

	"github.com/xtaci/smux"
)

const handshakeLimit = 10 * time.Second

// One trojanx frame: the five-byte tag, a big-endian length and the params.
func frame(params []byte) []byte {
	out := append([]byte("foliv"), 0, 0)
	binary.BigEndian.PutUint16(out[5:], uint16(len(params)))
	return append(out, params...)
}

func varint(b []byte, v uint64) []byte {
	for v >= 0x80 {
		b = append(b, byte(v)|0x80)
		v >>= 7
	}
	return append(b, byte(v))
}

// The params the relay reads: address type (field 3), address (field 4) and port (field 5).
func connectParams(addrType byte, addr []byte, port uint16) []byte {
	p := varint([]byte{3 << 3}, uint64(addrType))
	p = append(p, 4<<3|2)
	p = varint(p, uint64(len(addr)))
	p = append(p, addr...)
	p = append(p, 5<<3)
	return varint(p, uint64(port))
}

// Reads a SOCKS5 no-auth greeting and CONNECT; answers the greeting.
func socksConnect(c net.Conn) (byte, []byte, uint16, error) {
	head := make([]byte, 2)
	if _, err := io.ReadFull(c, head); err != nil || head[0] != 5 {
		return 0, nil, 0, errors.New("bad greeting")
	}
	if _, err := io.ReadFull(c, make([]byte, head[1])); err != nil {
		return 0, nil, 0, err
	}
	if _, err := c.Write([]byte{5, 0}); err != nil {
		return 0, nil, 0, err
	}
	req := make([]byte, 4)
	if _, err := io.ReadFull(c, req); err != nil || req[1] != 1 {
		return 0, nil, 0, errors.New("bad request")
	}
	var addr []byte
	switch req[3] {
	case 1:
		addr = make([]byte, 4)
	case 4:
		addr = make([]byte, 16)
	case 3:
		l := make([]byte, 1)
		if _, err := io.ReadFull(c, l); err != nil {
			return 0, nil, 0, err
		}
		addr = make([]byte, l[0])
	default:
		return 0, nil, 0, errors.New("bad address type")
	}
	if _, err := io.ReadFull(c, addr); err != nil {
		return 0, nil, 0, err
	}
	port := make([]byte, 2)
	if _, err := io.ReadFull(c, port); err != nil {
		return 0, nil, 0, err
	}
	return req[3], addr, binary.BigEndian.Uint16(port), nil
}

func serve(c net.Conn, session *smux.Session) {
	defer c.Close()
	c.SetDeadline(time.Now().Add(handshakeLimit))
	addrType, addr, port, err := socksConnect(c)
	if err != nil {
		return
	}
	stream, err := session.OpenStream()
	if err != nil {
		return
	}
	defer stream.Close()
	if _, err := stream.Write(frame(connectParams(addrType, addr, port))); err != nil {
		return
	}
	if _, err := c.Write([]byte{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}); err != nil {
		return
	}
	c.SetDeadline(time.Time{})
	done := make(chan struct{})
	go func() {
		io.Copy(stream, c)
		close(done)
	}()
	io.Copy(c, stream)
	c.Close()
	<-done
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "SOCKS5 listen address")
	relay := flag.String("relay", "", "relay host:port")
	sni := flag.String("sni", "", "relay's TLS name")
	caFile := flag.String("ca", "", "PEM certificate the relay's must chain to")
	readyPath := flag.String("ready", "", "file that receives the listening port")
	flag.Parse()

	pem, err := os.ReadFile(*caFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	roots := x509.NewCertPool()
	roots.AppendCertsFromPEM(pem)
	conn, err := tls.DialWithDialer(&net.Dialer{Timeout: handshakeLimit}, "tcp", *relay,
		&tls.Config{ServerName: *sni, RootCAs: roots})
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if _, err := conn.Write(frame(nil)); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	session, err := smux.Client(conn, smux.DefaultConfig())
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	ln, err := net.Listen("tcp", *listen)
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
	for {
		c, err := ln.Accept()
		if err != nil {
			time.Sleep(10 * time.Millisecond)
			continue
		}
		go serve(c, session)
	}
}
