#!/usr/bin/env python3
"""Opens many connections that send a request header a byte a second and never finish it,
while other clients keep asking /healthz and posting reports. Checks that every slow
connection is closed unanswered at the header deadline (3 s after it was accepted) and that
the other clients were served quickly all along. Prints the counts; exits 1 on a failure.
Standard library only."""
import argparse
import asyncio
import http.client
import resource
import statistics
import sys
import threading
import time

from soak import report

HEADER = b"GET /healthz HTTP/1.1\r\nHost: slow\r\nX-Slow: " + b"a" * 4096


async def slow_client(host, port, pace, give_up, outcomes):
    # Timed from before the connect: the service accepts later than that, never earlier, so a
    # close seen less than the deadline after it came too early whatever this loop's lag.
    started = time.monotonic()
    try:
        reader, writer = await asyncio.open_connection(host, port)
    except OSError as error:
        outcomes.append(("connect failed", 0.0, str(error)))
        return
    received = b""

    async def trickle():
        for i in range(len(HEADER)):
            writer.write(HEADER[i:i + 1])
            await writer.drain()
            await asyncio.sleep(pace)

    writing = asyncio.create_task(trickle())
    try:
        while True:
            chunk = await asyncio.wait_for(reader.read(4096), give_up - (time.monotonic() - started))
            if not chunk:
                break
            received += chunk
        outcome = "closed"
    except (asyncio.TimeoutError, ValueError):
        outcome = "still open"
    except OSError:
        outcome = "closed"
    writing.cancel()
    writer.close()
    outcomes.append((outcome, time.monotonic() - started, received))


def probe(host, port, done, latencies, failures):
    """The other clients, on a thread of their own so the slow ones' event loop cannot delay them."""
    index = 0
    while not done.is_set():
        for method, path, body, expected in (("GET", "/healthz", b"", 200),
                                             ("POST", "/telemetry", report(f"slowloris-probe-{index}", "installing", index), 202)):
            started = time.monotonic()
            try:
                conn = http.client.HTTPConnection(host, int(port), timeout=10)
                conn.request(method, path, body)
                status = conn.getresponse().status
                conn.close()
            except OSError as error:
                status = str(error)
            latencies.append(time.monotonic() - started)
            if status != expected:
                failures.append(f"{method} {path}: {status}")
        index += 1
        time.sleep(0.1)


async def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--service", required=True, help="host:port of the service")
    parser.add_argument("--connections", type=int, default=2000)
    parser.add_argument("--pace", type=float, default=1.0, help="seconds between two bytes")
    parser.add_argument("--deadline", type=float, default=3.0, help="the service's header deadline")
    args = parser.parse_args()
    host, port = args.service.rsplit(":", 1)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, args.connections + 256)), hard))

    outcomes, latencies, failures = [], [], []
    done = threading.Event()
    prober = threading.Thread(target=probe, args=(host, port, done, latencies, failures))
    prober.start()
    # Opened over about two seconds, so all of them are open at once near the end of the ramp.
    slow = []
    for i in range(args.connections):
        slow.append(asyncio.create_task(slow_client(host, port, args.pace, args.deadline + 5, outcomes)))
        if i % 100 == 99:
            await asyncio.sleep(0.1)
    await asyncio.gather(*slow)
    done.set()
    prober.join()

    closed = [t for o, t, r in outcomes if o == "closed"]
    answered = sum(1 for o, _, r in outcomes if o == "closed" and r)
    early = sum(1 for t in closed if t < args.deadline - 0.05)
    late = sum(1 for t in closed if t > args.deadline + 2.0)
    print(f"slow connections {args.connections}: closed {len(closed)}, still open {sum(1 for o, *_ in outcomes if o == 'still open')}, "
          f"connect failed {sum(1 for o, *_ in outcomes if o == 'connect failed')}, answered {answered}")
    if closed:
        print(f"open for: min {min(closed):.2f} s, median {statistics.median(closed):.2f} s, max {max(closed):.2f} s "
              f"(before {args.deadline - 0.05:.2f} s: {early}, after {args.deadline + 2.0:.1f} s: {late})")
    if latencies:
        ordered = sorted(latencies)
        print(f"other clients: {len(latencies)} requests, {len(failures)} failed, latency median "
              f"{statistics.median(ordered) * 1000:.1f} ms, max {ordered[-1] * 1000:.1f} ms")
    for line in failures[:10]:
        print("  " + line)
    failed = (len(closed) != args.connections or answered or early or late or failures or not latencies
              or max(latencies) > 1.0)
    print("FAIL" if failed else "OK")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
