"""Calling services: vendral.call, Client, the errors, threads and the GIL."""

import threading
import time

import pytest

import vendral


def test_call_the_cxx_example_service(served):
    assert vendral.call("sum", {"a": 1, "b": 2}) == {"value": 3.0}


def test_service_error_carries_the_service_message(served):
    with pytest.raises(vendral.ServiceError) as raised:
        vendral.call("sum", {"a": 1})
    assert str(raised.value) == "sum: missing numeric field b"
    assert isinstance(raised.value, vendral.Error)


def test_python_service_that_raises_gives_type_and_text_and_keeps_serving(served):
    with pytest.raises(vendral.ServiceError, match=r"^ValueError: no value for 'x'$"):
        vendral.call("py.fail", {"name": "x"})
    assert vendral.call("py.echo", {"after": 1}) == {"after": 1}


def test_fatal_status_is_connection_lost(served):
    with pytest.raises(vendral.ConnectionLost, match="the road is broken"):
        vendral.call("fatal")


def test_success_without_structure_is_none(served):
    assert vendral.call("nothing") is None


def test_unknown_channel_is_not_found_after_the_timeout(served):
    start = time.monotonic()
    with pytest.raises(vendral.NotFound, match="no-such-service"):
        vendral.call("no-such-service", timeout=0.2)
    assert time.monotonic() - start >= 0.2


def test_timeout_is_also_a_timeout_error(served):
    start = time.monotonic()
    with pytest.raises(TimeoutError) as raised:
        vendral.call("slow", {"delay": 2.0}, timeout=0.2)
    elapsed = time.monotonic() - start
    assert isinstance(raised.value, vendral.Timeout)
    assert 0.2 <= elapsed < 1.5


def test_client_requests_and_message(served):
    with vendral.Client("sum") as client:
        assert client.channel == "sum" and not client.connected
        client.connect(timeout=2.0)
        assert client.connected
        for i in range(5):
            assert client.request({"a": i, "b": 1}) == {"value": i + 1.0}
        with pytest.raises(vendral.ServiceError):
            client.request({"b": 1})
        assert client.message == "ERROR sum: missing numeric field a"
        # A refusal leaves the request object usable.
        assert client.request({"a": 1, "b": 1}) == {"value": 2.0}
    assert not client.connected
    with pytest.raises(vendral.Error, match="closed"):
        client.request({"a": 1, "b": 1})
    client.close()  # a second close does nothing


def test_issue_then_wait(served):
    with vendral.Client("slow") as client:
        client.issue_request({"delay": 0.05, "tag": 1})
        assert client.wait_request(timeout=5.0) == {"delay": 0.05, "tag": 1}
        with pytest.raises(vendral.Error, match="issue_request"):
            client.wait_request()


def test_last_request_then_the_next_request_connects_again(served):
    with vendral.Client("echo") as client:
        assert client.request({"n": 1}, last_request=True) == {"n": 1}
        assert not client.connected
        assert client.request({"n": 2}) == {"n": 2}
        assert client.connected


def test_a_late_answer_is_never_taken_for_the_next_one(served):
    with vendral.Client("slow") as client:
        with pytest.raises(vendral.Timeout):
            client.request({"delay": 0.3, "tag": "late"}, timeout=0.05)
        assert client.request({"delay": 0.0, "tag": "next"}, timeout=5.0)["tag"] == "next"
        time.sleep(0.4)  # the late answer arrives now, to the given-up connection
        assert client.request({"delay": 0.0, "tag": "third"}, timeout=5.0)["tag"] == "third"


@pytest.mark.parametrize("bad", [-1.0, float("nan")])
def test_negative_timeouts_are_refused(served, bad):
    with vendral.Client("echo") as client:
        with pytest.raises(ValueError):
            client.connect(bad)
        with pytest.raises(ValueError):
            client.request({}, timeout=bad)


@pytest.mark.parametrize("channel", ["echo", "py.echo"])
def test_eight_threads_of_tagged_calls_never_cross(served, channel):
    errors = []

    def worker(thread):
        try:
            with vendral.Client(channel) as client:
                for i in range(200):
                    tag = f"{thread}:{i}"
                    answer = client.request({"tag": tag, "i": i}, timeout=10.0)
                    if answer != {"tag": tag, "i": i}:
                        errors.append((tag, answer))
        except Exception as error:  # reported below with its thread
            errors.append((thread, error))

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []


def test_one_client_shared_by_threads_takes_turns(served):
    client = vendral.Client("echo")
    results = []

    def worker(n):
        for i in range(50):
            results.append(client.request({"n": n, "i": i}) == {"n": n, "i": i})

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    client.close()
    assert len(results) == 200 and all(results)


@pytest.mark.parametrize("form", ["request", "request with timeout", "wait_request"])
def test_cancel_from_another_thread_ends_the_wait_and_the_client_serves_on(served, form):
    client = vendral.Client("slow")
    client.connect(timeout=5.0)
    client.cancel()  # no call waits: dropped
    assert client.request({"delay": 0.0, "tag": 1}, timeout=10.0)["tag"] == 1
    calls = {
        "request": lambda: client.request({"delay": 30.0}),
        "request with timeout": lambda: client.request({"delay": 30.0}, timeout=20.0),
        "wait_request": lambda: client.issue_request({"delay": 30.0}) or client.wait_request(),
    }
    timer = threading.Timer(0.2, client.cancel)
    start = time.monotonic()
    timer.start()
    with pytest.raises(vendral.Error, match="slow: cancelled"):
        calls[form]()
    elapsed = time.monotonic() - start
    timer.join()
    assert 0.2 <= elapsed < 10.0
    assert client.request({"delay": 0.0, "tag": 5}, timeout=10.0)["tag"] == 5
    client.close()


def test_the_gil_is_released_while_a_call_waits(served):
    # While one thread waits for a slow C++ service, this thread keeps running Python.
    done = threading.Event()
    thread = threading.Thread(
        target=lambda: (vendral.call("slow", {"delay": 0.3}), done.set()))
    ticks = 0
    start = time.monotonic()
    thread.start()
    while not done.is_set() and time.monotonic() - start < 10:
        ticks += 1
        time.sleep(0.001)
    thread.join()
    assert done.is_set()
    assert ticks >= 20


def test_eight_threads_overlap_their_waits(served):
    # Eight calls of 0.3 s each: together they take far less than 8 x 0.3 s.
    start = time.monotonic()
    threads = [threading.Thread(target=vendral.call, args=("slow", {"delay": 0.3}))
               for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert 0.3 <= time.monotonic() - start < 2.0


def test_a_python_service_that_calls_other_services(served):
    # The outer call holds no GIL while it waits, so the inner ones can run.
    vendral.publish("py.outer", lambda args: {
        "cxx": vendral.call("sum", {"a": 2, "b": 3}, timeout=5.0),
        "py": vendral.call("py.echo", {"n": 1}, timeout=5.0)})
    assert vendral.call("py.outer") == {"cxx": {"value": 5.0}, "py": {"n": 1}}


def test_publish_again_replaces_the_function_and_the_decorator_returns_it(served):
    @vendral.publish("py.version")
    def first(args):
        return {"v": 1}

    assert callable(first) and first({}) == {"v": 1}
    assert vendral.call("py.version") == {"v": 1}
    vendral.publish("py.version", lambda args: {"v": 2})
    assert vendral.call("py.version") == {"v": 2}
    with pytest.raises(TypeError, match="callable"):
        vendral.publish("py.bad", 3)


def test_load_reports_a_missing_library(served):
    with pytest.raises(vendral.Error, match="libnot-there"):
        vendral.load("libnot-there.so")


def test_everything_is_documented():
    for name in vendral.__all__:
        assert getattr(vendral, name).__doc__, name
    for name in ["connect", "request", "issue_request", "wait_request", "close", "message"]:
        assert getattr(vendral.Client, name).__doc__, name
