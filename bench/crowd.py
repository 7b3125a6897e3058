#!/usr/bin/env python3
"""Opens COUNT connections to the service at once, then posts one valid "installing" report on
each and counts the answers by status. Every connection is open before the first report is
sent, so all COUNT reports are in flight together. Prints one JSON object:
{"connections": opened, "answers": {"202": n, ...}, "failures": n, "seconds": s}.

    bench/crowd.py PORT COUNT [TIMEOUT_SECONDS]
"""
import asyncio
import json
import resource
import sys
import time


def report(i):
    body = json.dumps({
        "random_id": f"crowd-{i}", "type": "lxc", "nsapp": "homeassistant", "status": "installing",
        "ct_type": 1, "disk_size": 16, "core_count": 4, "ram_size": 4096, "os_type": "debian",
        "os_version": "12", "pve_version": "8.2.4", "method": "default",
    }).encode()
    head = (f"POST /telemetry HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    return head + body


async def connect(port, opening):
    async with opening:  # a bounded number of handshakes at a time keeps the listen queue short
        for attempt in range(5):
            try:
                return await asyncio.open_connection("127.0.0.1", port)
            except OSError:
                await asyncio.sleep(0.2 * (attempt + 1))
    return None


async def post(stream, i):
    reader, writer = stream
    try:
        writer.write(report(i))
        await writer.drain()
        status_line = await reader.readline()
        parts = status_line.split()
        return parts[1].decode() if len(parts) >= 2 else "no answer"
    except OSError as error:
        return type(error).__name__
    finally:
        writer.close()


async def main(port, count, timeout):
    opening = asyncio.Semaphore(512)
    streams = await asyncio.gather(*(connect(port, opening) for _ in range(count)))
    opened = [s for s in streams if s is not None]
    started = time.monotonic()
    answers = {}
    tasks = [asyncio.ensure_future(post(s, i)) for i, s in enumerate(opened)]
    done, pending = await asyncio.wait(tasks, timeout=timeout)
    for task in pending:
        task.cancel()
    for task in done:
        answers[task.result()] = answers.get(task.result(), 0) + 1
    if pending:
        answers["timed out"] = len(pending)
    print(json.dumps({"connections": len(opened), "answers": answers, "not_opened": count - len(opened),
                      "seconds": round(time.monotonic() - started, 2)}))


if __name__ == "__main__":
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]) if len(sys.argv) > 3 else 60))
