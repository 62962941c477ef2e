// A trojanx relay over QUIC for the core's tests. It accepts QUIC connections (ALPN "h3", 0-RTT
// allowed), reads one trojanx request frame at the start of every bidirectional stream and
// relays to loopback targets only: command 1 to a TCP target, command 3 as framed datagrams to
// UDP targets. It writes one line per event to standard output, never a password:
//
//	ready <listen address>
//	conn <id> open <remote address>
//	conn <id> handshake used0rtt=<bool> alpn=<protocol>
//	stream conn=<id> cmd=<command> target=<host:port> early_stream_bytes=<n>
//	refused conn=<id> reason=<text>
//	conn <id> closed
//
// early_stream_bytes counts the STREAM frame bytes the connection has received in 0-RTT
// packets so far. When the file named by -control appears, every open connection is closed and
// the file removed.
package main

import (
	"bufio"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/binary"
	"encoding/pem"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/big"
	"net"
	"os"
	"strconv"
	"sync"
	"sync/atomic"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/logging"
)

const tag = "foliv"

var out = struct {
	sync.Mutex
	w *bufio.Writer
}{w: bufio.NewWriter(os.Stdout)}

func event(format string, args ...interface{}) {
	out.Lock()
	defer out.Unlock()
	fmt.Fprintf(out.w, format+"\n", args...)
	out.w.Flush()
}

// Counts of STREAM bytes seen in 0-RTT packets, by tracing id.
var early sync.Map

type tracer struct{ logging.NullTracer }

func (tracer) TracerForConnection(ctx context.Context, p logging.Perspective,
	odcid logging.ConnectionID) logging.ConnectionTracer {
	id, _ := ctx.Value(quic.ConnectionTracingKey).(uint64)
	counter := new(int64)
	early.Store(id, counter)
	return &connTracer{counter: counter}
}

type connTracer struct {
	logging.NullConnectionTracer
	counter *int64
}

func (t *connTracer) ReceivedPacket(hdr *logging.ExtendedHeader, size logging.ByteCount,
	frames []logging.Frame) {
	if logging.PacketTypeFromHeader(&hdr.Header) != logging.PacketType0RTT {
		return
	}
	for _, f := range frames {
		if sf, ok := f.(*logging.StreamFrame); ok {
			atomic.AddInt64(t.counter, int64(sf.Length))
		}
	}
}

func earlyBytes(conn quic.Connection) int64 {
	id, _ := conn.Context().Value(quic.ConnectionTracingKey).(uint64)
	if v, ok := early.Load(id); ok {
		return atomic.LoadInt64(v.(*int64))
	}
	return 0
}

// The fields of a trojanx params message that a relay reads or writes.
type params struct {
	password string
	command  uint64
	addrType uint64
	address  []byte
	port     uint64
}

func parseParams(b []byte) (params, error) {
	var p params
	for len(b) > 0 {
		key, n := binary.Uvarint(b)
		if n <= 0 {
			return p, errors.New("bad key")
		}
		b = b[n:]
		field, wire := key>>3, key&7
		switch wire {
		case 0:
			v, n := binary.Uvarint(b)
			if n <= 0 {
				return p, errors.New("bad varint")
			}
			b = b[n:]
			switch field {
			case 2:
				p.command = v
			case 3:
				p.addrType = v
			case 5:
				p.port = v
			}
		case 2:
			l, n := binary.Uvarint(b)
			if n <= 0 || uint64(len(b)-n) < l {
				return p, errors.New("bad length")
			}
			v := b[n : n+int(l)]
			b = b[n+int(l):]
			switch field {
			case 1:
				p.password = string(v)
			case 4:
				p.address = append([]byte(nil), v...)
			}
		default:
			return p, fmt.Errorf("unsupported wire type %d", wire)
		}
	}
	return p, nil
}

func appendVarintField(b []byte, field, v uint64) []byte {
	b = binary.AppendUvarint(b, field<<3)
	return binary.AppendUvarint(b, v)
}

func appendBytesField(b []byte, field uint64, v []byte) []byte {
	b = binary.AppendUvarint(b, field<<3|2)
	b = binary.AppendUvarint(b, uint64(len(v)))
	return append(b, v...)
}

func readFrame(r io.Reader) (params, error) {
	head := make([]byte, 7)
	if _, err := io.ReadFull(r, head); err != nil {
		return params{}, err
	}
	if string(head[:5]) != tag {
		return params{}, errors.New("invalid trojanx header")
	}
	body := make([]byte, binary.BigEndian.Uint16(head[5:]))
	if _, err := io.ReadFull(r, body); err != nil {
		return params{}, err
	}
	return parseParams(body)
}

// The target of a request, refused unless it is on loopback.
func loopbackTarget(p params) (*net.UDPAddr, error) {
	var ip net.IP
	switch p.addrType {
	case 1:
		if len(p.address) != 4 && len(p.address) != 16 {
			return nil, errors.New("bad address length")
		}
		ip = net.IP(p.address)
	case 3:
		host, portText, err := net.SplitHostPort(string(p.address))
		if err == nil {
			port, perr := strconv.Atoi(portText)
			if perr != nil {
				return nil, perr
			}
			p.port = uint64(port)
		} else {
			host = string(p.address)
		}
		if host != "localhost" {
			return nil, errors.New("only localhost is served")
		}
		ip = net.IPv4(127, 0, 0, 1)
	default:
		return nil, fmt.Errorf("address type %d", p.addrType)
	}
	if !ip.IsLoopback() {
		return nil, errors.New("target is not on loopback")
	}
	return &net.UDPAddr{IP: ip, Port: int(p.port)}, nil
}

type relay struct {
	password string
	mu       sync.Mutex
	conns    map[int64]quic.Connection
	next     int64
}

func (r *relay) closeAll() {
	r.mu.Lock()
	defer r.mu.Unlock()
	for _, c := range r.conns {
		c.CloseWithError(0x100, "relay closing")
	}
}

func (r *relay) serveConn(conn quic.EarlyConnection) {
	r.mu.Lock()
	r.next++
	id := r.next
	r.conns[id] = conn
	r.mu.Unlock()
	event("conn %d open %s", id, conn.RemoteAddr())
	go func() {
		select {
		case <-conn.HandshakeComplete().Done():
			state := conn.ConnectionState().TLS
			event("conn %d handshake used0rtt=%t alpn=%s", id, state.Used0RTT, state.NegotiatedProtocol)
		case <-conn.Context().Done():
		}
	}()
	defer func() {
		r.mu.Lock()
		delete(r.conns, id)
		r.mu.Unlock()
		event("conn %d closed", id)
	}()
	for {
		s, err := conn.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go r.serveStream(id, conn, s)
	}
}

func (r *relay) serveStream(id int64, conn quic.Connection, s quic.Stream) {
	p, err := readFrame(s)
	if err != nil {
		event("refused conn=%d reason=%v", id, err)
		s.CancelRead(1)
		s.CancelWrite(1)
		return
	}
	if p.password != r.password {
		event("refused conn=%d reason=bad password", id)
		s.CancelRead(1)
		s.CancelWrite(1)
		return
	}
	target, err := loopbackTarget(p)
	if p.command == 3 {
		target, err = &net.UDPAddr{}, nil
	}
	if err != nil {
		event("refused conn=%d reason=%v", id, err)
		s.CancelRead(1)
		s.CancelWrite(1)
		return
	}
	event("stream conn=%d cmd=%d target=%s early_stream_bytes=%d", id, p.command, target,
		earlyBytes(conn))
	switch p.command {
	case 1:
		relayTCP(s, target)
	case 3:
		relayUDP(s)
	default:
		s.CancelRead(1)
		s.CancelWrite(1)
	}
}

func relayTCP(s quic.Stream, target *net.UDPAddr) {
	tcp, err := net.DialTimeout("tcp", (&net.TCPAddr{IP: target.IP, Port: target.Port}).String(),
		5*time.Second)
	if err != nil {
		s.CancelRead(2)
		s.CancelWrite(2)
		return
	}
	defer tcp.Close()
	done := make(chan struct{})
	go func() {
		io.Copy(tcp, s)
		tcp.(*net.TCPConn).CloseWrite()
		close(done)
	}()
	io.Copy(s, tcp)
	s.Close()
	<-done
}

func relayUDP(s quic.Stream) {
	sock, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		s.CancelRead(2)
		s.CancelWrite(2)
		return
	}
	defer sock.Close()
	var wmu sync.Mutex
	go func() {
		buf := make([]byte, 65536)
		for {
			n, from, err := sock.ReadFromUDP(buf)
			if err != nil {
				return
			}
			var b []byte
			b = appendVarintField(b, 3, 1)
			b = appendBytesField(b, 4, from.IP.To4())
			b = appendVarintField(b, 5, uint64(from.Port))
			frame := append([]byte(tag), 0, 0)
			binary.BigEndian.PutUint16(frame[5:], uint16(len(b)))
			frame = append(frame, b...)
			frame = binary.BigEndian.AppendUint16(frame, uint16(n))
			frame = append(frame, buf[:n]...)
			wmu.Lock()
			_, err = s.Write(frame)
			wmu.Unlock()
			if err != nil {
				return
			}
		}
	}()
	for {
		p, err := readFrame(s)
		if err != nil {
			break
		}
		lenBuf := make([]byte, 2)
		if _, err := io.ReadFull(s, lenBuf); err != nil {
			break
		}
		payload := make([]byte, binary.BigEndian.Uint16(lenBuf))
		if _, err := io.ReadFull(s, payload); err != nil {
			break
		}
		target, err := loopbackTarget(p)
		if err != nil {
			continue
		}
		sock.WriteToUDP(payload, target)
	}
	wmu.Lock()
	s.Close()
	wmu.Unlock()
}

// A fresh CA and a leaf for `name`, signed by it; the CA is written to caPath.
func makeCertificate(name, caPath string) (tls.Certificate, error) {
	caKey, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	now := time.Now()
	caTemplate := &x509.Certificate{
		SerialNumber:          big.NewInt(1),
		Subject:               pkix.Name{CommonName: "quic relay test CA"},
		NotBefore:             now.Add(-time.Hour),
		NotAfter:              now.Add(24 * time.Hour),
		IsCA:                  true,
		BasicConstraintsValid: true,
		KeyUsage:              x509.KeyUsageCertSign | x509.KeyUsageDigitalSignature,
	}
	caDER, err := x509.CreateCertificate(rand.Reader, caTemplate, caTemplate, &caKey.PublicKey, caKey)
	if err != nil {
		return tls.Certificate{}, err
	}
	ca, _ := x509.ParseCertificate(caDER)
	leafKey, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	leafTemplate := &x509.Certificate{
		SerialNumber: big.NewInt(2),
		Subject:      pkix.Name{CommonName: name},
		DNSNames:     []string{name},
		NotBefore:    now.Add(-time.Hour),
		NotAfter:     now.Add(24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	leafDER, err := x509.CreateCertificate(rand.Reader, leafTemplate, ca, &leafKey.PublicKey, caKey)
	if err != nil {
		return tls.Certificate{}, err
	}
	pemData := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: caDER})
	if err := os.WriteFile(caPath, pemData, 0o644); err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{leafDER, caDER}, PrivateKey: leafKey}, nil
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "UDP address to listen on")
	password := flag.String("password", "", "credential every request must carry")
	name := flag.String("name", "relay.test", "DNS name of the relay's certificate")
	caOut := flag.String("ca-out", "", "file to write the CA certificate to")
	idle := flag.Duration("idle", 5*time.Minute, "idle timeout announced to clients")
	control := flag.String("control", "", "file whose appearance closes every connection")
	flag.Parse()
	if *caOut == "" || *password == "" {
		fmt.Fprintln(os.Stderr, "usage: relay -password P -ca-out FILE [-listen ADDR] [-name NAME]")
		os.Exit(2)
	}
	cert, err := makeCertificate(*name, *caOut)
	if err != nil {
		fmt.Fprintln(os.Stderr, "certificate:", err)
		os.Exit(1)
	}
	tlsConf := &tls.Config{
		Certificates: []tls.Certificate{cert},
		NextProtos:   []string{"h3"},
		MinVersion:   tls.VersionTLS13,
	}
	conf := &quic.Config{
		MaxIdleTimeout:           *idle,
		RequireAddressValidation: func(net.Addr) bool { return false },
		Tracer:                   tracer{},
	}
	ln, err := quic.ListenAddrEarly(*listen, tlsConf, conf)
	if err != nil {
		fmt.Fprintln(os.Stderr, "listen:", err)
		os.Exit(1)
	}
	r := &relay{password: *password, conns: map[int64]quic.Connection{}}
	event("ready %s", ln.Addr())
	if *control != "" {
		go func() {
			for range time.Tick(20 * time.Millisecond) {
				if _, err := os.Stat(*control); err == nil {
					os.Remove(*control)
					r.closeAll()
					event("closed all")
				}
			}
		}()
	}
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			return
		}
		go r.serveConn(conn)
	}
}
