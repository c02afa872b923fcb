"""The asyncio forms never block the event loop."""

import asyncio
import time

import pytest

import vendral


async def ticking_while(awaitable):
    """Awaits awaitable while a ticker counts how often the loop ran it."""
    ticks = 0
    stop = False

    async def ticker():
        nonlocal ticks
        while not stop:
            ticks += 1
            await asyncio.sleep(0.005)

    task = asyncio.create_task(ticker())
    try:
        return await awaitable, ticks
    finally:
        stop = True
        await task


def test_call_async_leaves_the_loop_running(served):
    answer, ticks = asyncio.run(ticking_while(vendral.call_async("slow", {"delay": 0.3})))
    assert answer == {"delay": 0.3}
    assert ticks >= 10


def test_call_async_errors_are_the_same(served):
    async def main():
        with pytest.raises(vendral.ServiceError, match="missing numeric field b"):
            await vendral.call_async("sum", {"a": 1})
        with pytest.raises(vendral.Timeout):
            await vendral.call_async("slow", {"delay": 2.0}, timeout=0.1)

    asyncio.run(main())


def test_calls_in_flight_together(served):
    async def main():
        start = time.monotonic()
        answers = await asyncio.gather(
            *(vendral.call_async("slow", {"delay": 0.3, "n": n}) for n in range(8)))
        return answers, time.monotonic() - start

    answers, elapsed = asyncio.run(main())
    assert [a["n"] for a in answers] == list(range(8))
    assert 0.3 <= elapsed < 2.0


def test_async_client(served):
    async def main():
        async with vendral.AsyncClient("sum") as client:
            await client.connect(timeout=2.0)
            assert client.connected and client.channel == "sum"
            results = await asyncio.gather(
                *(client.request({"a": i, "b": i}) for i in range(20)))
            with pytest.raises(vendral.ServiceError):
                await client.request({})
            assert client.message.startswith("ERROR")
            return results

    results = asyncio.run(main())
    assert [r["value"] for r in results] == [2.0 * i for i in range(20)]


def test_async_client_wait_does_not_block_the_loop(served):
    async def main():
        async with vendral.AsyncClient("slow") as client:
            return await ticking_while(client.request({"delay": 0.3}, timeout=5.0))

    answer, ticks = asyncio.run(main())
    assert answer == {"delay": 0.3} and ticks >= 10


def test_a_cancelled_await_ends_its_call_and_the_client_serves_on(served):
    async def main():
        async with vendral.AsyncClient("slow") as client:
            await client.connect(timeout=5.0)
            task = asyncio.create_task(client.request({"delay": 30.0}))
            await asyncio.sleep(0.2)  # into the wait
            start = time.monotonic()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            # The client's next call waits for the cancelled one to end: at once, not after
            # its 30 s (the bound leaves room for a loaded two-core machine).
            answer = await client.request({"delay": 0.0, "tag": 3}, timeout=20.0)
            return answer, time.monotonic() - start

    answer, elapsed = asyncio.run(main())
    assert answer["tag"] == 3
    assert elapsed < 10.0
