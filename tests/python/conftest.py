"""Fixtures of the Python tests: the module with the example and test plug-ins loaded, a
few Python services published, and the server started, once per session."""

import os
import subprocess
import sys

import pytest

import vendral

HERE = os.path.dirname(os.path.abspath(__file__))


def run_python(code, *, env=None, timeout=60, **kwargs):
    """Runs code in a child interpreter (the one running the tests) with this environment."""
    full = dict(os.environ)
    full.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", code], env=full, timeout=timeout, capture_output=True,
        text=True, **kwargs)


@pytest.fixture(scope="session")
def served():
    vendral.load("libvendralExamples.so")
    vendral.load(os.environ["VENDRAL_TEST_PLUGIN"])

    @vendral.publish("py.echo")
    def echo(args):
        return args

    @vendral.publish("py.fail")
    def fail(args):
        raise ValueError("no value for " + repr(args.get("name", "")))

    vendral.serve()
    return vendral
