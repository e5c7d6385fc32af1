// A Go program for the notify backend's tests: an HTTP server and client, a TCP echo server
// and client, and name lookups by Go's own resolver. Built with CGO_ENABLED=0, so that
// nothing of it goes through a C library. Each client mode prints what it saw as
// "key value" lines, times in milliseconds, failures as the errno they carry.
package main

import (
	"context"
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"
)

func ms(since time.Time) string {
	return fmt.Sprintf("%.1f", float64(time.Since(since).Microseconds())/1000)
}

// The errno a failure carries, as the C client prints it.
func failure(what string, err error, since time.Time) {
	var errno syscall.Errno
	if errors.As(err, &errno) {
		fmt.Printf("%s errno=%d ms=%s\n", what, int(errno), ms(since))
	} else {
		fmt.Printf("%s error %q ms=%s\n", what, err.Error(), ms(since))
	}
}

func listen() net.Listener {
	listener, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, "listen", err)
		os.Exit(1)
	}
	fmt.Println(listener.Addr().(*net.TCPAddr).Port)
	return listener
}

// echo-server: answers each connection with what it sends.
func echoServer() {
	listener := listen()
	for {
		conn, err := listener.Accept()
		if err != nil {
			return
		}
		go func(c net.Conn) {
			defer c.Close()
			io.Copy(c, c)
		}(conn)
	}
}

// http-server: "/" answers hello, "/bytes/N" N bytes.
func httpServer() {
	listener := listen()
	mux := http.NewServeMux()
	mux.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		if strings.HasPrefix(r.URL.Path, "/bytes/") {
			n, _ := strconv.Atoi(strings.TrimPrefix(r.URL.Path, "/bytes/"))
			w.Write([]byte(strings.Repeat("b", n)))
			return
		}
		w.Write([]byte("hello"))
	})
	http.Serve(listener, mux)
}

func dial(port string) net.Conn {
	start := time.Now()
	conn, err := net.Dial("tcp", "127.0.0.1:"+port)
	if err != nil {
		failure("connect", err, start)
		os.Exit(1)
	}
	fmt.Printf("connect ms=%s\n", ms(start))
	return conn
}

// exchange PORT COUNT: COUNT rounds of 64 bytes with an echo server.
func exchange(port string, count int) {
	conn := dial(port)
	out := []byte(strings.Repeat("x", 64))
	in := make([]byte, 64)
	for i := 0; i < count; i++ {
		start := time.Now()
		if _, err := conn.Write(out); err != nil {
			failure("send", err, start)
			os.Exit(1)
		}
		if _, err := io.ReadFull(conn, in); err != nil {
			failure("recv", err, start)
			os.Exit(1)
		}
		fmt.Printf("exchange ms=%s\n", ms(start))
	}
	fmt.Printf("answer %s\n", in)
}

// download PORT: reads until the end of the stream.
func download(port string) {
	conn := dial(port)
	start := time.Now()
	n, err := io.Copy(io.Discard, conn)
	fmt.Printf("bytes %d\n", n)
	if err != nil {
		failure("read", err, start)
		os.Exit(1)
	}
	fmt.Printf("ms=%s\n", ms(start))
}

// upload PORT BYTES: writes BYTES in 16 KiB writes.
func upload(port string, total int) {
	conn := dial(port)
	buffer := []byte(strings.Repeat("u", 16384))
	start := time.Now()
	sent := 0
	for sent < total {
		want := total - sent
		if want > len(buffer) {
			want = len(buffer)
		}
		n, err := conn.Write(buffer[:want])
		sent += n
		if err != nil {
			fmt.Printf("bytes %d\n", sent)
			failure("write", err, start)
			os.Exit(1)
		}
	}
	fmt.Printf("bytes %d\nms=%s\n", sent, ms(start))
}

// get URL COUNT: COUNT requests on one connection, one after the other.
func get(url string, count int) {
	client := &http.Client{Timeout: 20 * time.Second}
	for i := 0; i < count; i++ {
		start := time.Now()
		response, err := client.Get(url)
		if err != nil {
			failure("get", err, start)
			os.Exit(1)
		}
		body, _ := io.ReadAll(response.Body)
		response.Body.Close()
		fmt.Printf("get status=%d bytes=%d ms=%s\n", response.StatusCode, len(body), ms(start))
	}
}

// parallel URL COUNT: COUNT requests at once, on connections of their own.
func parallel(url string, count int) {
	transport := &http.Transport{MaxConnsPerHost: 0, MaxIdleConnsPerHost: count}
	client := &http.Client{Timeout: 20 * time.Second, Transport: transport}
	start := time.Now()
	var wait sync.WaitGroup
	var lock sync.Mutex
	ok := 0
	for i := 0; i < count; i++ {
		wait.Add(1)
		go func() {
			defer wait.Done()
			response, err := client.Get(url)
			if err != nil {
				return
			}
			body, _ := io.ReadAll(response.Body)
			response.Body.Close()
			if string(body) == "hello" {
				lock.Lock()
				ok++
				lock.Unlock()
			}
		}()
	}
	wait.Wait()
	fmt.Printf("ok %d of %d ms=%s\n", ok, count, ms(start))
}

// resolve NAME PORT: a lookup by Go's own resolver, asking the server on 127.0.0.1:PORT
// over UDP (or TCP with a third argument "tcp").
func resolve(name, port, network string) {
	resolver := &net.Resolver{
		PreferGo: true,
		Dial: func(ctx context.Context, _, _ string) (net.Conn, error) {
			var dialer net.Dialer
			return dialer.DialContext(ctx, network, "127.0.0.1:"+port)
		},
	}
	ctx, cancel := context.WithTimeout(context.Background(), 3*time.Second)
	defer cancel()
	start := time.Now()
	addresses, err := resolver.LookupHost(ctx, name)
	if err != nil {
		var dnsError *net.DNSError
		if errors.As(err, &dnsError) && dnsError.IsNotFound {
			fmt.Printf("lookup notfound ms=%s\n", ms(start))
		} else if errors.As(err, &dnsError) && dnsError.IsTimeout {
			fmt.Printf("lookup timeout ms=%s\n", ms(start))
		} else {
			fmt.Printf("lookup error %q ms=%s\n", err.Error(), ms(start))
		}
		return
	}
	fmt.Printf("lookup %s ms=%s\n", strings.Join(addresses, ","), ms(start))
}

// dns-server: answers every A query with 127.0.0.1 and others with no record, over UDP
// and TCP on one port.
func dnsServer() {
	// A port free for both: the one UDP gets may be taken for TCP.
	var udp net.PacketConn
	var tcp net.Listener
	for try := 0; tcp == nil; try++ {
		var err error
		if udp, err = net.ListenPacket("udp", "127.0.0.1:0"); err != nil || try == 100 {
			fmt.Fprintln(os.Stderr, "listen", err)
			os.Exit(1)
		}
		port := udp.LocalAddr().(*net.UDPAddr).Port
		if tcp, err = net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", port)); err != nil {
			udp.Close()
			tcp = nil
		}
	}
	fmt.Println(udp.LocalAddr().(*net.UDPAddr).Port)
	go func() {
		for {
			conn, err := tcp.Accept()
			if err != nil {
				return
			}
			go func(c net.Conn) {
				defer c.Close()
				length := make([]byte, 2)
				for {
					if _, err := io.ReadFull(c, length); err != nil {
						return
					}
					query := make([]byte, int(length[0])<<8|int(length[1]))
					if _, err := io.ReadFull(c, query); err != nil {
						return
					}
					answer := dnsAnswer(query)
					c.Write(append([]byte{byte(len(answer) >> 8), byte(len(answer))}, answer...))
				}
			}(conn)
		}
	}()
	buffer := make([]byte, 1500)
	for {
		n, from, err := udp.ReadFrom(buffer)
		if err != nil {
			return
		}
		udp.WriteTo(dnsAnswer(buffer[:n]), from)
	}
}

// The answer to a query of one question: its header and question, and for type A the
// address 127.0.0.1.
func dnsAnswer(query []byte) []byte {
	at := 12
	for at < len(query) && query[at] != 0 {
		at += int(query[at]) + 1
	}
	end := at + 5
	if len(query) < 12 || end > len(query) {
		return nil
	}
	answer := append([]byte{}, query[:end]...)
	answer[2] = 0x81
	answer[3] = 0x80
	answer[4], answer[5] = 0, 1
	answer[8], answer[9], answer[10], answer[11] = 0, 0, 0, 0
	if query[at+1] == 0 && query[at+2] == 1 {
		answer[6], answer[7] = 0, 1
		answer = append(answer, 0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1)
	} else {
		answer[6], answer[7] = 0, 0
	}
	return answer
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: gonet MODE ...")
		os.Exit(2)
	}
	count := func(i int) int {
		n, _ := strconv.Atoi(os.Args[i])
		return n
	}
	switch mode := os.Args[1]; {
	case mode == "echo-server":
		echoServer()
	case mode == "http-server":
		httpServer()
	case mode == "dns-server":
		dnsServer()
	case mode == "exchange" && len(os.Args) == 4:
		exchange(os.Args[2], count(3))
	case mode == "download" && len(os.Args) == 3:
		download(os.Args[2])
	case mode == "upload" && len(os.Args) == 4:
		upload(os.Args[2], count(3))
	case mode == "get" && len(os.Args) == 4:
		get(os.Args[2], count(3))
	case mode == "parallel" && len(os.Args) == 4:
		parallel(os.Args[2], count(3))
	case mode == "resolve" && len(os.Args) >= 4:
		network := "udp"
		if len(os.Args) == 5 {
			network = os.Args[4]
		}
		resolve(os.Args[2], os.Args[3], network)
	default:
		fmt.Fprintln(os.Stderr, "usage: gonet MODE ...")
		os.Exit(2)
	}
}
