#!/usr/bin/env python3
"""Both ends of a plain TCP exchange on 127.0.0.1, for the tests that run Python under faults.

  peer.py serve COUNT        prints "port N", then serves COUNT connections one after the
                             other: echoes what arrives and, at the client's end of data,
                             prints "got TEXT" (escaped) for all it received
  peer.py send PORT MSG...   sends each MSG with a send call of its own, ends its sending
                             and prints "back TEXT" for the echo
  peer.py nonblocking PORT   sends "ping" and reads its echo on a non-blocking socket,
                             printing for each "send|recv eagain=N ms=X": the calls that
                             failed with BlockingIOError and the time until one went
                             through (the receive's from when the echo was there)
  peer.py asyncio PORT N     an asyncio client: N round trips of 100 bytes through the
                             echo, then "trip_ms=X cpu=Y": the mean round trip and the
                             CPU seconds the process spent on them
  peer.py connects PORT N    N asyncio connects at once, then for each "ok|ERRNO-NAME" and
                             "connects_ms=X": the time until the last of them ended

  peer.py sink               prints "port N", then reads one connection to its end and
                             prints "got BYTES seconds=S", S from the accept to the end
  peer.py source PORT BYTES  connects (trying for up to TIMEOUT seconds while nothing
                             listens yet), sends BYTES bytes and closes

  peer.py udp-receive        prints "port N", then counts the datagrams that arrive until
                             none came for a second: "got N"
  peer.py udp-send PORT N    sends N datagrams of 32 bytes with sendto, then prints
                             "sent N full M": M sendto calls reported the whole length

Every wait is bounded: a stalled exchange ends the program with an error.
"""
import asyncio
import errno
import resource
import select
import socket
import sys
import time

TIMEOUT = 10


def escaped(data):
    return data.decode("latin-1").encode("unicode_escape").decode("ascii")


def serve(count):
    with socket.create_server(("127.0.0.1", 0)) as listener:
        print("port", listener.getsockname()[1], flush=True)
        listener.settimeout(TIMEOUT)
        for _ in range(count):
            connection, _ = listener.accept()
            with connection:
                connection.settimeout(TIMEOUT)
                received = b""
                while chunk := connection.recv(65536):
                    received += chunk
                    connection.sendall(chunk)
                print("got", escaped(received), flush=True)


def send(port, messages):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as client:
        for message in messages:
            client.send(message.encode())
        client.shutdown(socket.SHUT_WR)
        back = b""
        while chunk := client.recv(65536):
            back += chunk
    print("back", escaped(back), flush=True)


def report(direction, eagain, start):
    print(f"{direction} eagain={eagain} ms={(time.monotonic() - start) * 1000:.1f}", flush=True)


def until_done(call, deadline, what):
    """Calls until it stops raising BlockingIOError: its result and how often it did."""
    eagain = 0
    while True:
        try:
            return call(), eagain
        except BlockingIOError:
            eagain += 1
            time.sleep(0.005)
        if time.monotonic() > deadline:
            sys.exit(what + ": no progress")


def nonblocking(port):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as client:
        client.setblocking(False)
        deadline = time.monotonic() + TIMEOUT
        start = time.monotonic()
        _, eagain = until_done(lambda: client.send(b"ping"), deadline, "send")
        report("send", eagain, start)

        # Once the echo is there, every EAGAIN is the library's.
        select.select([client], [], [], TIMEOUT)
        start, eagain, back = time.monotonic(), 0, b""
        while len(back) < 4:
            piece, waited = until_done(lambda: client.recv(4 - len(back)), deadline, "recv")
            back += piece
            eagain += waited
            if time.monotonic() > deadline:
                sys.exit("recv: no progress")
        report("recv", eagain, start)


def udp_receive():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as receiver:
        receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        receiver.bind(("127.0.0.1", 0))
        print("port", receiver.getsockname()[1], flush=True)
        receiver.settimeout(TIMEOUT)
        count = 0
        try:
            receiver.recv(64)
            count = 1
            receiver.settimeout(1)
            while True:
                receiver.recv(64)
                count += 1
        except socket.timeout:
            pass
        print("got", count, flush=True)


def udp_send(port, count):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        full = 0
        for i in range(count):
            datagram = b"%031d" % i + b"\n"
            full += sender.sendto(datagram, ("127.0.0.1", port)) == len(datagram)
            if i % 50 == 49:
                time.sleep(0.005)  # the receiver's buffer never overflows
    print("sent", count, "full", full, flush=True)


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


async def round_trips(port, count):
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), TIMEOUT)
    start, cpu = time.monotonic(), cpu_seconds()
    for _ in range(count):
        writer.write(b"x" * 100)
        await writer.drain()
        await asyncio.wait_for(reader.readexactly(100), TIMEOUT)
    trip_ms = (time.monotonic() - start) * 1000 / count
    print(f"trip_ms={trip_ms:.1f} cpu={cpu_seconds() - cpu:.3f}", flush=True)
    writer.close()


async def connects(port, count):
    async def one():
        try:
            _, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), TIMEOUT)
            writer.close()
            return "ok"
        except OSError as error:
            return errno.errorcode.get(error.errno, str(error.errno))
    start = time.monotonic()
    outcomes = await asyncio.gather(*(one() for _ in range(count)))
    print(" ".join(outcomes), flush=True)
    print(f"connects_ms={(time.monotonic() - start) * 1000:.1f}", flush=True)


def sink():
    with socket.create_server(("127.0.0.1", 0)) as listener:
        print("port", listener.getsockname()[1], flush=True)
        listener.settimeout(TIMEOUT)
        connection, _ = listener.accept()
        start = time.monotonic()
        total = 0
        with connection:
            connection.settimeout(TIMEOUT)
            while chunk := connection.recv(65536):
                total += len(chunk)
        print(f"got {total} seconds={time.monotonic() - start:.3f}", flush=True)


def source(port, count):
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            client = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
            break
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    with client:
        client.sendall(b"x" * count)


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "serve":
        serve(int(args[0]))
    elif mode == "send":
        send(int(args[0]), args[1:])
    elif mode == "nonblocking":
        nonblocking(int(args[0]))
    elif mode == "sink":
        sink()
    elif mode == "source":
        source(int(args[0]), int(args[1]))
    elif mode == "udp-receive":
        udp_receive()
    elif mode == "udp-send":
        udp_send(int(args[0]), int(args[1]))
    elif mode == "asyncio":
        asyncio.run(round_trips(int(args[0]), int(args[1])))
    elif mode == "connects":
        asyncio.run(connects(int(args[0]), int(args[1])))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
