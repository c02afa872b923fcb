"""Call vendral RPC services and serve them from Python.

Calling::

    import vendral
    answer = vendral.call("sum", {"a": 1, "b": 2})      # {'value': 3.0}

Serving::

    @vendral.publish("double")
    def double(args):
        return {"value": args["x"] * 2}

    vendral.serve(block=True)   # until SIGINT or SIGTERM

Values go in as dicts of int, float, bool, str, nested dicts, lists and numpy arrays or
scalars; answers come back as dicts, with numeric arrays as numpy arrays. Errors are
subclasses of vendral.Error. The asyncio forms are call_async and AsyncClient.
"""

import asyncio
import functools
import signal
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from . import _vendral
from ._vendral import (
    Client,
    ConnectionLost,
    Error,
    NotFound,
    RequestNotSent,
    ServiceError,
    Timeout,
    listen_address,
    load,
    stop,
)

__all__ = [
    "AsyncClient",
    "Client",
    "ConnectionLost",
    "Error",
    "NotFound",
    "RequestNotSent",
    "ServiceError",
    "Timeout",
    "call",
    "call_async",
    "listen_address",
    "load",
    "publish",
    "serve",
    "stop",
]


def call(channel, args=None, *, timeout=5.0):
    """Calls the service `channel` with args (a dict, or None) and returns its answer.

    The service may be in this process or in another one that the network finds.
    timeout (seconds) bounds the whole call, search and answer; None waits for the answer
    without limit after a search of up to 5 s. Raises NotFound, ServiceError, Timeout,
    ConnectionLost or RequestNotSent, and KeyboardInterrupt on Ctrl-C.
    """
    start = time.monotonic()
    with Client(channel) as client:
        client.connect(5.0 if timeout is None else timeout)
        remaining = None if timeout is None else max(0.0, timeout - (time.monotonic() - start))
        return client.request(args, timeout=remaining)


def publish(name, function=None):
    """Publishes function(args) -> dict or None as the service `name`.

    args is the caller's argument as a dict. The answer is sent back to the caller; an
    exception the function raises reaches the caller as an error status "Type: text", and
    the server goes on serving. The function runs on a server thread with the GIL taken.
    Publishing a name again replaces its function. Used as a decorator, @publish(name),
    it returns the function unchanged. Start serving with serve().
    """
    if function is None:

        def decorator(f):
            _vendral.publish(name, f)
            return f

        return decorator
    _vendral.publish(name, function)
    return function


def serve(block=False):
    """Starts serving the published services (and those of loaded plug-ins).

    Returns at once; with block=True it then waits, in the main thread, until SIGINT or
    SIGTERM arrives, so that a script can be a host. Once this process listens for other
    processes, the blocking form first prints "lantra: listening on ADDRESS:PORT" on
    standard error, as the dravsh host does.
    """
    _vendral.serve()
    if not block:
        return
    if _vendral._network_enabled():
        address = listen_address(timeout=2.0)
        if address is not None:
            host, port = address
            shown = f"[{host}]" if ":" in host else host
            print(f"lantra: listening on {shown}:{port}", file=sys.stderr, flush=True)
    stopped = threading.Event()

    def on_signal(signum, frame):
        stopped.set()

    previous = {s: signal.signal(s, on_signal) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        while not stopped.wait(0.1):
            pass
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)


_pool = None
_pool_lock = threading.Lock()


def _executor():
    # The blocking calls of the asyncio forms run here, never on the event loop's thread.
    global _pool
    with _pool_lock:
        if _pool is None:
            _pool = ThreadPoolExecutor(max_workers=32, thread_name_prefix="vendral-async")
        return _pool


async def call_async(channel, args=None, *, timeout=5.0):
    """call() for asyncio: awaits the answer without blocking the event loop.

    The call runs on a worker thread; a cancelled await leaves it to end by its timeout.
    """
    loop = asyncio.get_running_loop()
    return await loop.run_in_executor(
        _executor(), functools.partial(call, channel, args, timeout=timeout)
    )


class AsyncClient:
    """Client for asyncio: the same calls as coroutines, which never block the event loop.

    Requests of one AsyncClient are sent one after another; use several clients to have
    requests travel side by side. Usable as `async with`.
    """

    def __init__(self, channel):
        self._client = Client(channel)
        self._lock = asyncio.Lock()

    async def _run(self, function, *args, **kwargs):
        loop = asyncio.get_running_loop()
        async with self._lock:
            return await loop.run_in_executor(
                _executor(), functools.partial(function, *args, **kwargs)
            )

    async def connect(self, timeout=5.0):
        """Finds the channel, waiting up to timeout seconds; raises NotFound."""
        await self._run(self._client.connect, timeout)

    async def request(self, args=None, *, last_request=False, timeout=None):
        """Sends args and returns the answer, as Client.request does."""
        return await self._run(
            self._client.request, args, last_request=last_request, timeout=timeout
        )

    @property
    def channel(self):
        """The channel name."""
        return self._client.channel

    @property
    def connected(self):
        """True while the client holds a request object."""
        return self._client.connected

    @property
    def message(self):
        """The last failure or message text of the connection."""
        return self._client.message

    async def close(self):
        """Releases the connection."""
        await self._run(self._client.close)

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self.close()
        return False
