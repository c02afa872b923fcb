"""Ctrl-C during a blocking call, in a child process that gets SIGINT."""

import signal
import subprocess
import sys
import time

import pytest

CHILD = r"""
import os, sys, time
import vendral
vendral.load(os.environ["VENDRAL_TEST_PLUGIN"])
vendral.load("libvendralExamples.so")
vendral.serve()
client = vendral.Client("slow")
client.connect()
print("waiting", flush=True)
try:
    client.{form}
    print("not interrupted", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("next", client.request({{"delay": 0.0, "tag": 7}}, timeout=5.0)["tag"], flush=True)
print("sum", vendral.call("sum", {{"a": 1, "b": 2}})["value"], flush=True)
"""

FORMS = {
    "request": 'request({"delay": 30.0})',
    "request with timeout": 'request({"delay": 30.0}, timeout=20.0)',
    "wait_request": 'issue_request({"delay": 30.0}) or client.wait_request()',
}


@pytest.mark.parametrize("form", list(FORMS))
def test_sigint_raises_keyboard_interrupt_and_the_client_stays_usable(form):
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD.format(form=FORMS[form])], stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "waiting\n"
        time.sleep(0.2)  # into the wait
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        reaction = time.monotonic() - sent
        rest, errors = child.communicate(timeout=30)
    finally:
        child.kill()
    assert line == "interrupted\n", errors
    # About 100 ms is the aim (the benchmark's business); the bound only tells an interrupted
    # call from one that waited its 30 s out, with room for a loaded two-core machine.
    assert reaction < 5.0
    assert rest == "next 7\nsum 3.0\n", errors


def test_sigint_while_searching_for_a_missing_channel():
    code = r"""
import time, vendral
print("waiting", flush=True)
try:
    vendral.call("never-served", timeout=30.0)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "waiting\n"
        time.sleep(0.2)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        reaction = time.monotonic() - sent
        child.wait(timeout=30)
    finally:
        child.kill()
    assert line == "interrupted\n"
    assert reaction < 5.0
