"""quarvelix.faults() under quarvelix run: blocks, decorators, threads and the process."""

import asyncio
import os
import sys
import threading
import time

import pytest

import quarvelix
from conftest import timed_get

# A request with a 100 ms latency takes at least that (connect, send and receive are each
# delayed); a plain one on loopback takes a millisecond or two, so under load too it
# stays far below.
LATENCY = 0.1


def test_a_block_delays_a_request_inside_and_not_one_after(http_port):
    with quarvelix.faults("--latency 100ms"):
        inside = timed_get(http_port)
    after = timed_get(http_port)
    assert inside >= LATENCY
    assert after < LATENCY


def test_two_threads_each_see_only_their_own_policy(http_port):
    both_applied = threading.Barrier(2, timeout=10)
    results = {}

    def worker(name, options):
        with quarvelix.faults(options):
            both_applied.wait()
            try:
                results[name] = timed_get(http_port)
            except OSError as error:
                results[name] = error
            both_applied.wait()  # neither block ends before both requests are done

    threads = [
        threading.Thread(target=worker, args=("slow", "--latency 100ms")),
        threading.Thread(target=worker, args=("refused", "--conn-error refused:100%")),
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(10)
    assert isinstance(results["slow"], float) and results["slow"] >= LATENCY
    assert isinstance(results["refused"], ConnectionRefusedError)
    assert timed_get(http_port) < LATENCY  # this thread saw neither


def test_process_scope_reaches_a_thread_started_before_the_block(http_port):
    go = threading.Event()
    took = []
    worker = threading.Thread(target=lambda: (go.wait(10), took.append(timed_get(http_port))))
    worker.start()
    with quarvelix.faults("--latency 100ms", scope="process"):
        go.set()
        worker.join(10)
    assert took and took[0] >= LATENCY
    assert timed_get(http_port) < LATENCY


# Another program of the run (as a pytest-xdist worker is): a server and a request of its
# own, timed, so that only its own policy can delay it.
_OTHER_PROCESS = """
import sys
sys.path.insert(0, %r)
import threading, queue, conftest
ports = queue.Queue()
threading.Thread(target=conftest._serve, args=(ports,), daemon=True).start()
print(conftest.timed_get(ports.get(timeout=10)))
"""


def _timed_in_another_process():
    import subprocess
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", _OTHER_PROCESS % here], check=True,
                         capture_output=True, text=True, timeout=30).stdout
    return float(out)


@pytest.mark.parametrize("scope, reaches_others", [("process", False), ("run", True)])
def test_process_scope_stays_in_this_process_and_run_scope_reaches_the_run(http_port, scope,
                                                                            reaches_others):
    with quarvelix.faults("--latency 100ms", scope=scope):
        here = timed_get(http_port)
        there = _timed_in_another_process()
        assert "--latency 100ms" in quarvelix.show(scope=scope)
    assert here >= LATENCY
    assert (there >= LATENCY) == reaches_others
    assert "--latency" not in quarvelix.show(scope=scope)


def test_another_thread_by_its_id(http_port):
    go = threading.Event()
    took = []
    worker = threading.Thread(target=lambda: (go.wait(10), took.append(timed_get(http_port))))
    worker.start()
    with quarvelix.faults("--latency 100ms", thread=worker):
        assert timed_get(http_port) < LATENCY  # not this thread
        go.set()
        worker.join(10)
    assert took and took[0] >= LATENCY


@pytest.mark.parametrize("scope", ["thread", "process", "run"])
def test_an_exception_inside_the_block_restores_the_policy(http_port, scope):
    before = quarvelix.show(scope=scope)
    with pytest.raises(RuntimeError, match="inside"):
        with quarvelix.faults("--latency 100ms --loss 50%", target="addr=127.0.0.1", scope=scope):
            assert "--latency 100ms" in quarvelix.show(scope=scope)
            raise RuntimeError("inside")
    assert quarvelix.show(scope=scope) == before
    assert timed_get(http_port) < LATENCY


def test_blocks_nest_and_targets_narrow_them(http_port):
    with quarvelix.faults("--latency 100ms"):
        with quarvelix.faults("--loss 100%", target="port=1"):
            # Targets replace the outer block's: only port 1 gets the faults now.
            assert "--target port=1" in quarvelix.show()
            assert timed_get(http_port) < LATENCY
        assert timed_get(http_port) >= LATENCY
    assert "faults: none" in quarvelix.show()


def test_as_a_decorator_each_call_gets_the_faults(http_port):
    @quarvelix.faults("--latency 100ms", target=["addr=127.0.0.1"])
    def request():
        return timed_get(http_port)

    assert request() >= LATENCY
    assert timed_get(http_port) < LATENCY
    assert request() >= LATENCY


def test_as_a_decorator_of_a_coroutine(http_port):
    @quarvelix.faults("--latency 100ms")
    async def connect():
        start = time.monotonic()
        _, writer = await asyncio.open_connection("127.0.0.1", http_port)
        writer.close()
        await writer.wait_closed()
        return time.monotonic() - start

    assert asyncio.run(connect()) >= LATENCY
    assert "faults: none" in quarvelix.show()


def test_refused_options_change_nothing():
    before = quarvelix.show()
    with pytest.raises(quarvelix.UsageError, match=r'--loss: "150%" is out of range'):
        with quarvelix.faults("--latency 100ms --loss 150%"):
            pass  # never reached
    with pytest.raises(ValueError, match="scope"):
        quarvelix.faults("--latency 1ms", scope="everywhere")
    assert quarvelix.show() == before


# Input the C library would read cut short or wrapped: refused before anything changes.
@pytest.mark.parametrize("call", [
    lambda: quarvelix.apply("--latency 100ms\0 --loss 100%"),
    lambda: quarvelix.apply(["--latency", "100ms\0", "--loss", "100%"]),
    lambda: quarvelix.apply("--loss 100%", target="port=80\0,addr=10.0.0.1"),
    lambda: quarvelix.faults("--loss 100%", target=["port=1", "port=80\0"]),
    lambda: quarvelix.apply("--latency 1ms", thread=2**32 + 5),
    lambda: quarvelix.apply("--latency 1ms", thread=-1),
    lambda: quarvelix.apply("--latency 1ms", thread=0),
    lambda: quarvelix.apply("--latency 1ms", thread="12"),
    lambda: quarvelix.apply("--latency 1ms", thread=1.9),
    lambda: quarvelix.apply("--latency 1ms", thread=True),
    lambda: quarvelix.show(thread=2**32),
], ids=["options text", "option words", "target", "faults target", "tid 2**32+5", "tid -1",
        "tid 0", "tid str", "tid float", "tid bool", "show tid 2**32"])
def test_nul_bytes_and_bad_thread_ids_are_usage_errors(call):
    before = quarvelix.show(), quarvelix.show(scope="process")
    with pytest.raises(quarvelix.UsageError):
        call()
    assert (quarvelix.show(), quarvelix.show(scope="process")) == before


def test_a_thread_that_has_ended_is_refused():
    worker = threading.Thread(target=lambda: None)
    worker.start()
    worker.join()
    deadline = time.monotonic() + 5
    while os.path.exists("/proc/%d" % worker.native_id) and time.monotonic() < deadline:
        time.sleep(0.01)  # the kernel lets go of the id a moment after join
    with pytest.raises(quarvelix.QuarvelixError, match="no thread has the id %d" % worker.native_id):
        quarvelix.apply("--latency 1ms", thread=worker)


# A forked child leaving its parent's block (here by sys.exit()) puts nothing back: the
# parent, still inside, keeps its faults.
@pytest.mark.parametrize("scope", ["thread", "process", "run"])
def test_a_forked_child_leaving_the_block_restores_nothing(http_port, scope):
    parent = os.getpid()
    try:
        with quarvelix.faults("--latency 100ms", scope=scope):
            child = os.fork()
            if child == 0:
                sys.exit(0)
            assert os.waitpid(child, 0)[1] == 0
            shown = quarvelix.show(scope=scope)
            inside = timed_get(http_port)
    finally:
        if os.getpid() != parent:
            os._exit(0)
    assert "--latency 100ms" in shown
    assert inside >= LATENCY
    assert "--latency" not in quarvelix.show(scope=scope)
