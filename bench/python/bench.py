#!/usr/bin/python3
"""Round trips from Python over loopback between two processes, 64 B and 64 KiB answers:
vendral's Python client beside a raw-socket ping-pong, pyzmq REQ/REP, grpcio's unary call and
vendral's C++ client (EZChannelRPC) on the same road. Prints p50/p99 latency with one client
and the throughput of 8 clients, with the ratios.

    /usr/bin/python3 bench/python/bench.py [--build build] [--quick]

Needs a build with the benchmarks (cmake -DVENDRAL_BUILD_BENCH=ON; ./test.sh makes one) and
Debian's python3-zmq and python3-grpcio. Every socket is on 127.0.0.1; every loop is bounded.
"""

import argparse
import os
import selectors
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SIZES = [64, 64 * 1024]
CLIENTS = 8


# --- servers, each run in a process of its own by --serve KIND; they print their port ---------

def serve_raw():
    """One thread, selectors: length-prefixed frames echoed back."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ, None)
    buffers = {}
    while True:
        for key, _ in sel.select():
            if key.data is None:
                conn, _ = listener.accept()
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                buffers[conn] = bytearray()
                sel.register(conn, selectors.EVENT_READ, "conn")
                continue
            conn = key.fileobj
            data = conn.recv(1 << 20)
            if not data:
                sel.unregister(conn)
                del buffers[conn]
                conn.close()
                continue
            buf = buffers[conn]
            buf += data
            while len(buf) >= 4:
                (n,) = struct.unpack_from("!I", buf)
                if len(buf) < 4 + n:
                    break
                conn.sendall(bytes(buf[: 4 + n]))
                del buf[: 4 + n]


def serve_zmq():
    import zmq

    sock = zmq.Context().socket(zmq.REP)
    port = sock.bind_to_random_port("tcp://127.0.0.1")
    print(port, flush=True)
    while True:
        sock.send(sock.recv(copy=False), copy=False)


def serve_grpc():
    from concurrent import futures

    import grpc

    handler = grpc.method_handlers_generic_handler(
        "bench.Echo", {"Call": grpc.unary_unary_rpc_method_handler(lambda request, context: request)})
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=CLIENTS))
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(port, flush=True)
    server.wait_for_termination()


def serve_vendral():
    import vendral

    vendral.publish("bench.echo", lambda args: args)
    vendral.serve()
    address = vendral.listen_address(timeout=5.0)
    print(address[1] if address else 0, flush=True)
    threading.Event().wait()


# --- clients: each returns a function that does one round trip of a payload -----------------

def raw_client(port):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def once(payload):
        sock.sendall(struct.pack("!I", len(payload)) + payload)
        need = 4 + len(payload)
        got = bytearray()
        while len(got) < need:
            chunk = sock.recv(need - len(got))
            if not chunk:
                raise ConnectionError("server closed")
            got += chunk
        return got

    return once


def zmq_client(port):
    import zmq

    sock = zmq.Context.instance().socket(zmq.REQ)
    sock.connect(f"tcp://127.0.0.1:{port}")

    def once(payload):
        sock.send(payload)
        return sock.recv()

    return once


def grpc_client(port):
    import grpc

    call = grpc.insecure_channel(f"127.0.0.1:{port}").unary_unary("/bench.Echo/Call")
    return lambda payload: call(payload, timeout=10)


def vendral_client(channel):
    import numpy as np

    import vendral

    client = vendral.Client(channel)
    client.connect(5.0)
    arrays = {}

    def once(payload):
        data = arrays.get(len(payload))
        if data is None:
            data = arrays[len(payload)] = np.frombuffer(payload, dtype=np.uint8)
        return client.request({"data": data}, timeout=10.0)

    return once


MAKERS = {"raw": raw_client, "zmq": zmq_client, "grpc": grpc_client}


def latencies(once, payload, count):
    for _ in range(min(200, count)):
        once(payload)
    samples = []
    for _ in range(count):
        start = time.perf_counter()
        once(payload)
        samples.append(time.perf_counter() - start)
    samples.sort()
    return samples[len(samples) // 2] * 1e6, samples[len(samples) * 99 // 100] * 1e6


def count_for(once, payload, seconds):
    n = 0
    deadline = time.perf_counter() + seconds
    while time.perf_counter() < deadline:
        once(payload)
        n += 1
    return n


def client_process_main(kind, target, size, seconds):
    """--client: one of the 8 client processes; prints its round-trip count."""
    once = MAKERS[kind](int(target))
    payload = bytes(size)
    once(payload)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    sys.stdin.readline()  # all start together
    print(count_for(once, payload, seconds), flush=True)


def throughput_processes(kind, port, size, seconds):
    children = [subprocess.Popen([sys.executable, __file__, "--client", kind, str(port), str(size),
                                  str(seconds)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True) for _ in range(CLIENTS)]
    for child in children:
        assert child.stdout.readline() == "ready\n"
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()
    total = sum(int(child.stdout.readline()) for child in children)
    for child in children:
        child.wait(timeout=30)
    return total / seconds


def throughput_threads(make, size, seconds):
    counts = [0] * CLIENTS
    clients = [make() for _ in range(CLIENTS)]
    payload = bytes(size)
    barrier = threading.Barrier(CLIENTS)

    def run(i):
        barrier.wait()
        counts[i] = count_for(clients[i], payload, seconds)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts) / seconds


def start(command, env=None):
    return subprocess.Popen(command, stdout=subprocess.PIPE, env=env, text=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build folder")
    parser.add_argument("--quick", action="store_true", help="fewer round trips")
    parser.add_argument("--serve", help=argparse.SUPPRESS)
    parser.add_argument("--client", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        {"raw": serve_raw, "zmq": serve_zmq, "grpc": serve_grpc, "vendral": serve_vendral}[args.serve]()
        return
    if args.client:
        kind, target, size, seconds = args.client
        client_process_main(kind, target, int(size), float(seconds))
        return

    build = os.path.abspath(args.build)
    cxx_client = os.path.join(build, "bin", "pyBenchCxxClient")
    for needed in (os.path.join(build, "python", "vendral"), cxx_client):
        if not os.path.exists(needed):
            sys.exit(f"{needed} is missing: build with -DVENDRAL_BUILD_BENCH=ON first")
    counts = {64: 300 if args.quick else 3000, 64 * 1024: 100 if args.quick else 500}
    seconds = 0.5 if args.quick else 2.0

    env = {k: v for k, v in os.environ.items() if not k.startswith("LANTRA_")}
    env["PYTHONPATH"] = os.path.join(build, "python")
    env["LANTRA_SERVER_PORT"] = "0"
    servers = {}
    processes = []
    status = 1
    try:
        for kind in ("raw", "zmq", "grpc", "vendral"):
            p = start([sys.executable, __file__, "--serve", kind], env=env)
            processes.append(p)
            servers[kind] = int(p.stdout.readline())
        dravsh = subprocess.Popen([os.path.join(build, "bin", "dravsh")], env=env, text=True,
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
        processes.append(dravsh)
        dravsh.stdin.write("load libvendralExamples.so\nstartPVServiceChannel\n")
        dravsh.stdin.flush()
        line = dravsh.stderr.readline()
        if "listening on" not in line:
            sys.exit("the dravsh host does not listen: " + line)
        servers["cxx host"] = int(line.rsplit(":", 1)[1])
        if not servers["vendral"]:
            sys.exit("the Python host does not listen: is the network in this build?")

        # This process and the C++ client reach exactly these two hosts, with no search.
        os.environ["LANTRA_SERVERS"] = (f"127.0.0.1:{servers['cxx host']} "
                                        f"127.0.0.1:{servers['vendral']}")
        os.environ["LANTRA_SEARCH_ADDRESSES"] = ""
        os.environ.pop("LANTRA_NETWORK", None)
        sys.path.insert(0, env["PYTHONPATH"])

        print(f"{'64 B / 64 KiB, one client':44} {'p50 us':>9} {'p99 us':>9} {'p50 / raw':>10}")
        results = {}
        for size in SIZES:
            payload = bytes(size)
            rows = [
                ("raw socket ping-pong (Python)", MAKERS["raw"](servers["raw"])),
                ("pyzmq REQ/REP", MAKERS["zmq"](servers["zmq"])),
                ("grpcio unary", MAKERS["grpc"](servers["grpc"])),
                ("vendral Python -> C++ host", vendral_client("echo")),
                ("vendral Python -> Python host", vendral_client("bench.echo")),
            ]
            for name, once in rows:
                results[(name, size)] = latencies(once, payload, counts[size])
            cxx = subprocess.run([cxx_client, "echo", str(size), str(counts[size]), "1"],
                                 capture_output=True, text=True, timeout=120)
            if cxx.returncode != 0:
                sys.exit("the C++ client failed: " + cxx.stderr)
            p50, p99, _ = (float(x) for x in cxx.stdout.split())
            results[("vendral C++ EZChannelRPC -> C++ host", size)] = (p50, p99)
            raw = results[("raw socket ping-pong (Python)", size)][0]
            for (name, s), (p50, p99) in results.items():
                if s == size:
                    print(f"{name + f' ({size} B)':44} {p50:9.1f} {p99:9.1f} {p50 / raw:9.2f}x")
            py = results[("vendral Python -> C++ host", size)][0]
            cpp = results[("vendral C++ EZChannelRPC -> C++ host", size)][0]
            zmq = results[("pyzmq REQ/REP", size)][0]
            grpc_ = results[("grpcio unary", size)][0]
            print(f"  Python / C++ client p50: {py / cpp:.2f}x (goal <= 1.15);"
                  f" vendral / pyzmq {py / zmq:.2f}x, / grpcio {py / grpc_:.2f}x (goal < 1)")

        print(f"\n{'64 B, 8 clients':44} {'req/s':>9} {'/ pyzmq':>9}")
        size = 64
        rates = [
            ("raw socket, selectors server, 8 processes",
             throughput_processes("raw", servers["raw"], size, seconds)),
            ("pyzmq REQ/REP, 8 processes", throughput_processes("zmq", servers["zmq"], size, seconds)),
            ("grpcio unary, 8 processes", throughput_processes("grpc", servers["grpc"], size, seconds)),
            ("vendral Python, 8 threads -> C++ host",
             throughput_threads(lambda: vendral_client("echo"), size, seconds)),
            ("vendral Python, 8 threads -> Python host",
             throughput_threads(lambda: vendral_client("bench.echo"), size, seconds)),
        ]
        cxx = subprocess.run([cxx_client, "echo", str(size), str(int(20000 * seconds) // CLIENTS),
                              str(CLIENTS)], capture_output=True, text=True, timeout=120)
        if cxx.returncode == 0:
            rates.append(("vendral C++ EZChannelRPC, 8 threads", float(cxx.stdout.split()[2])))
        zmq_rate = rates[1][1]
        for name, rate in rates:
            print(f"{name:44} {rate:9.0f} {rate / zmq_rate:8.2f}x")
        status = 0
    except SystemExit as stop:
        print(stop.code, file=sys.stderr)
    finally:
        for p in processes:
            p.terminate()
        for p in processes:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        # At once: this process's connections to the hosts just stopped would otherwise
        # report their loss while the interpreter winds down.
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)


if __name__ == "__main__":
    main()
