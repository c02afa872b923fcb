"""Calls between processes over loopback: Python calling the C++ example host, and the
command-line client and a Python client calling a Python host. These need the network
transport and the `vendral` program; without them they are skipped, saying so."""

import json
import os
import re
import select
import subprocess
import sys
import time

import pytest

BIN = os.environ.get("VENDRAL_BIN_DIR", "")
VENDRAL_CLI = os.path.join(BIN, "vendral")
DRAVSH = os.path.join(BIN, "dravsh")
LISTENING = re.compile(r"lantra: listening on (\S+:\d+)")

needs_network = pytest.mark.skipif(
    not os.path.exists(VENDRAL_CLI),
    reason="the network transport and the vendral program are not in this build yet")


def network_env(**extra):
    """This environment with the network on, listening on a free loopback port."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("LANTRA_")}
    env.update(LANTRA_SERVER_PORT="0", LANTRA_SERVER_ADDRESS="127.0.0.1", **extra)
    return env


def wait_listening(process, seconds=10.0):
    """Reads the host's standard error until its listening line; returns host:port."""
    deadline = time.monotonic() + seconds
    seen = ""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([process.stderr], [], [], 0.1)
        if ready:
            line = process.stderr.readline()
            if not line:
                break
            seen += line
            match = LISTENING.search(line)
            if match:
                return match.group(1)
    process.kill()
    pytest.fail("the host never said where it listens; it wrote:\n" + seen)


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


PYTHON_HOST = r"""
import sys, vendral
suffix = sys.argv[1]

@vendral.publish("double." + suffix)
def double(args):
    return {"value": args["x"] * 2, "tag": args.get("tag", "")}

@vendral.publish("fail." + suffix)
def fail(args):
    raise RuntimeError("refused on purpose")

vendral.serve(block=True)
print("stopped", flush=True)
"""


@pytest.fixture
def python_host():
    suffix = f"{os.getpid()}.{time.monotonic_ns()}"
    host = subprocess.Popen([sys.executable, "-c", PYTHON_HOST, suffix], env=network_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        yield wait_listening(host), suffix, host
    finally:
        stop(host)


def start_dravsh(**settings):
    """The example host on a free loopback port, with those settings; returns the process."""
    host = subprocess.Popen([DRAVSH], env=network_env(**settings), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    host.stdin.write("load libvendralExamples.so\nstartPVServiceChannel\n")
    host.stdin.flush()
    return host


@pytest.fixture
def dravsh_host():
    host = start_dravsh()
    try:
        yield wait_listening(host)
    finally:
        host.stdin.close()
        stop(host)


def client_env(address):
    # Only the host under test: no search datagrams that other hosts on the machine answer.
    return network_env(LANTRA_SERVERS=address, LANTRA_SEARCH_ADDRESSES="")


@needs_network
def test_python_calls_the_cxx_example_host(dravsh_host):
    code = ("import vendral; print(vendral.call('sum', {'a': 1, 'b': 2}, timeout=5.0)['value']);"
            "print(vendral.call('echo', {'s': 'ü', 'n': [1, 2]})['n'].tolist())")
    result = subprocess.run([sys.executable, "-c", code], env=client_env(dravsh_host),
                            capture_output=True, text=True, timeout=60)
    assert result.stdout == "3.0\n[1, 2]\n", result.stderr


@needs_network
def test_python_calls_a_python_host(python_host):
    address, suffix, _ = python_host
    code = (f"import vendral\n"
            f"with vendral.Client('double.{suffix}') as c:\n"
            f"    print([c.request({{'x': i}})['value'] for i in range(3)])\n"
            f"try:\n    vendral.call('fail.{suffix}')\n"
            f"except vendral.ServiceError as e:\n    print(e)\n")
    result = subprocess.run([sys.executable, "-c", code], env=client_env(address),
                            capture_output=True, text=True, timeout=60)
    assert result.stdout == "[0, 2, 4]\nRuntimeError: refused on purpose\n", result.stderr


@needs_network
def test_the_command_line_client_calls_a_python_service(python_host):
    address, suffix, host = python_host
    env = client_env(address)
    run = lambda *args: subprocess.run([VENDRAL_CLI, "call", "--timeout", "5", *args],
                                       env=env, capture_output=True, text=True, timeout=60)
    answered = run("--json", f"double.{suffix}", "x=21", "tag=t")
    assert answered.returncode == 0, answered.stderr
    assert json.loads(answered.stdout) == {"value": 42, "tag": "t"}
    refused = run(f"fail.{suffix}")
    assert refused.returncode == 1
    assert "RuntimeError: refused on purpose" in refused.stderr
    # The host keeps serving, and stops cleanly on SIGTERM.
    assert run(f"double.{suffix}", "x=1").returncode == 0
    host.terminate()
    assert host.wait(timeout=10) == 0
    assert host.stdout.read() == "stopped\n"


LOSING_CLIENT = r"""
import sys, time, vendral
name = sys.argv[1]
client = vendral.Client(name)
print(client.request({"x": 1}, timeout=5.0)["value"], flush=True)
sys.stdin.readline()  # the host is gone now
for attempt in range(2):
    start = time.monotonic()
    try:
        client.request({"x": 2}, timeout=5.0)
        print("answered", flush=True)
    except (vendral.ConnectionLost, vendral.NotFound) as error:
        print(type(error).__name__, round(time.monotonic() - start, 1) < 4.0, flush=True)
"""


@needs_network
def test_a_host_that_went_away_ends_the_next_calls_without_waiting_them_out(python_host):
    address, suffix, host = python_host
    env = client_env(address)
    env["LANTRA_HEARTBEAT_S"] = "0.2"
    client = subprocess.Popen([sys.executable, "-c", LOSING_CLIENT, f"double.{suffix}"],
                              env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        assert client.stdout.readline() == "2\n"
        host.kill()
        host.wait(timeout=10)
        time.sleep(0.3)  # the connection's loss reaches the client
        client.stdin.write("go\n")
        client.stdin.flush()
        out, errors = client.communicate(timeout=30)
    finally:
        client.kill()
    lines = out.splitlines()
    assert len(lines) == 2, (out, errors)
    for line in lines:
        kind, quick = line.split()
        assert kind in ("ConnectionLost", "NotFound") and quick == "True", (out, errors)


FRAME_LIMIT_CLIENT = r"""
import sys, vendral
with vendral.Client("echo") as client:
    try:
        client.request({"s": "x" * 8000}, timeout=10.0)
        print("answered")
    except vendral.Error as error:
        print(type(error).__name__, isinstance(error, vendral.ServiceError))
        print(error)
    print(client.request({"s": "small"}, timeout=10.0)["s"])
"""

# A request over the frame limit of the host (4096 bytes), or over this client's own: the
# exception says which side refused and why, and the next small request is answered. The
# command-line client says the same on one line.
FRAME_LIMITS = [
    ({}, "ConnectionLost", r"^echo: host {address} closed the connection: frame of \d+ bytes "
     r"exceeds LANTRA_MAX_FRAME_BYTES \(4096\)$",
     r"^vendral: echo: host {address} closed the connection: frame of \d+ bytes exceeds "
     r"LANTRA_MAX_FRAME_BYTES \(4096\)$"),
    ({"LANTRA_MAX_FRAME_BYTES": "2048"}, "RequestNotSent",
     r"^echo: request not sent: frame of \d+ bytes exceeds LANTRA_MAX_FRAME_BYTES \(2048\)$",
     r"^vendral: echo: request not sent, refused by this process: frame of \d+ bytes exceeds "
     r"LANTRA_MAX_FRAME_BYTES \(2048\)$"),
]


@needs_network
@pytest.mark.parametrize("settings,kind,text,cli_line", FRAME_LIMITS)
def test_a_request_over_a_frame_limit_says_who_refused_it(settings, kind, text, cli_line):
    host = start_dravsh(LANTRA_MAX_FRAME_BYTES="4096")
    try:
        address = wait_listening(host)
        env = client_env(address)
        env.update(settings)
        result = subprocess.run([sys.executable, "-c", FRAME_LIMIT_CLIENT], env=env,
                                capture_output=True, text=True, timeout=60)
        lines = result.stdout.splitlines()
        assert len(lines) == 3, (result.stdout, result.stderr)
        assert lines[0] == kind + " False"
        assert re.match(text.format(address=re.escape(address)), lines[1]), lines[1]
        assert lines[2] == "small"
        # The reason is in the exception, not only in a log line beside it.
        assert "says:" not in result.stderr, result.stderr

        cli = subprocess.run([VENDRAL_CLI, "call", "--timeout", "10", "echo", "s=" + "x" * 8000],
                             env=env, capture_output=True, text=True, timeout=60)
        assert cli.returncode == 3, cli.stderr
        assert cli.stdout == ""
        assert len(cli.stderr.splitlines()) == 1, cli.stderr
        assert re.match(cli_line.format(address=re.escape(address)), cli.stderr), cli.stderr
    finally:
        host.stdin.close()
        stop(host)
