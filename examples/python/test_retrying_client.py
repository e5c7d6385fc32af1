"""A retrying HTTP client tested under network faults (see "Testing with Python" in the
README). Run it as: pytest --quarvelix examples/python"""

import http.client
import http.server
import threading
import time

import pytest
import quarvelix


def fetch(port, attempts=3, timeout=2.0):
    """GET / from the local server, trying again after a failed attempt. Returns the body
    and the number of attempts it took."""
    for attempt in range(1, attempts + 1):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        try:
            connection.request("GET", "/")
            return connection.getresponse().read(), attempt
        except OSError:
            if attempt == attempts:
                raise
        finally:
            connection.close()


class Hello(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "5")
        self.end_headers()
        self.wfile.write(b"hello")

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def port():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hello)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server.server_address[1]
    server.shutdown()


def test_a_slow_network_inside_the_block_only(port):
    with quarvelix.faults("--latency 100ms", target="port=%d" % port):
        start = time.monotonic()
        assert fetch(port) == (b"hello", 1)
        inside = time.monotonic() - start
    start = time.monotonic()
    assert fetch(port) == (b"hello", 1)
    outside = time.monotonic() - start
    assert inside >= 0.1 > outside


@pytest.mark.quarvelix("--conn-error refused:100%", target="addr=127.0.0.1")
def test_every_attempt_refused_gives_up_after_three(port, quarvelix):
    with pytest.raises(ConnectionRefusedError):
        fetch(port)
    # Counted from the start of this test: three attempts, each refused.
    assert quarvelix.counts["connection_error"] == 3
    assert quarvelix.counts.calls_to("addr=127.0.0.1") == 3


def test_receive_timeouts_are_retried_then_reported(port, quarvelix):
    # The fixture's faults last until the end of the test.
    quarvelix.apply("--recv-timeout 1s", target="port=%d" % port)
    with pytest.raises(TimeoutError):
        fetch(port)
    assert quarvelix.counts["timeout"] == 3
