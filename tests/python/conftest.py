"""A local HTTP server for the tests, a timed request against it, and whole pytest runs in
processes of their own. Loopback only."""

import http.client
import http.server
import queue
import threading
import time

import pytest

pytest_plugins = ["pytester"]


class _Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"ok\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def _serve(ports):
    # The server's socket is made on its own thread, so that its connections belong to
    # that thread and not to the test's.
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    server.daemon_threads = True
    ports.put(server.server_address[1])
    server.serve_forever()


@pytest.fixture(scope="session")
def http_port():
    ports = queue.Queue()
    threading.Thread(target=_serve, args=(ports,), daemon=True).start()
    return ports.get(timeout=10)


def timed_get(port, timeout=10):
    """Seconds one GET on a new connection takes; raises what the connection raises."""
    start = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", "/")
        response = connection.getresponse()
        assert response.read() == b"ok\n"
    finally:
        connection.close()
    return time.monotonic() - start


# What makes a process run under the library, and what marks a restarted pytest: an inner
# pytest without them starts as a user's would, outside the library.
UNDER_THE_LIBRARY = ("LD_PRELOAD", "QUARVELIX_CONFIG_SHM", "QUARVELIX_SHM_OPEN_MODE",
                     "QUARVELIX_SEED", "QUARVELIX_PYTEST_RESTARTED", "QUARVELIX_PYTEST")


@pytest.fixture
def outside(monkeypatch):
    """Inner pytest runs of this test start outside the library."""
    for name in UNDER_THE_LIBRARY:
        monkeypatch.delenv(name, raising=False)


def run_pytest(pytester, *arguments, cache=False):
    """pytest in a process of its own, with the plugin and strict markers (the marker must
    pass them); pytest's cache only when asked for."""
    options = ["-p", "quarvelix.pytest_plugin", "--strict-markers", "-rs"]
    if not cache:
        options += ["-p", "no:cacheprovider"]
    return pytester.runpytest_subprocess(*options, *arguments, timeout=60)
