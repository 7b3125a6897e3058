#!/usr/bin/env python3
"""Opens COUNT connections to the service at once, posts one valid "installing" report on each
as soon as it is connected, and counts the answers by status. Non-blocking sockets on one
epoll loop, so opening them all takes well under a second; with a store that answers slowly
all COUNT reports are in flight together ("in_flight_peak" says how many were). Prints one
JSON object: {"connections": opened, "answers": {"202": n, ...}, "in_flight_peak": n,
"seconds": s}.

    bench/crowd.py PORT COUNT [TIMEOUT_SECONDS]
"""
import errno
import json
import resource
import selectors
import socket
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


def main(port, count, timeout):
    selector = selectors.DefaultSelector()
    answers, opened, in_flight, peak = {}, 0, 0, 0

    def count_answer(status):
        answers[status] = answers.get(status, 0) + 1

    for i in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        code = sock.connect_ex(("127.0.0.1", port))
        if code not in (0, errno.EINPROGRESS):
            count_answer(f"connect: {errno.errorcode.get(code, code)}")
            sock.close()
            continue
        selector.register(sock, selectors.EVENT_WRITE, {"index": i, "received": b""})

    started = time.monotonic()
    while selector.get_map() and time.monotonic() - started < timeout:
        for key, _ in selector.select(timeout=1):
            sock, state = key.fileobj, key.data
            if "sent" not in state:
                code = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if code:
                    count_answer(f"connect: {errno.errorcode.get(code, code)}")
                    selector.unregister(sock)
                    sock.close()
                    continue
                opened += 1
                sock.sendall(report(state["index"]))  # a few hundred bytes: fits the empty send buffer
                state["sent"] = True
                in_flight += 1
                peak = max(peak, in_flight)
                selector.modify(sock, selectors.EVENT_READ, state)
                continue
            try:
                chunk = sock.recv(4096)
            except OSError as error:
                chunk, state["error"] = b"", type(error).__name__
            if chunk:  # read up to the end the service gives the connection after its answer
                if len(state["received"]) < 64:
                    state["received"] += chunk
                continue
            line_end = state["received"].find(b"\r\n")
            parts = state["received"][:max(line_end, 0)].split()
            count_answer(parts[1].decode() if len(parts) >= 2 else state.get("error", "closed unanswered"))
            in_flight -= 1
            selector.unregister(sock)
            sock.close()
    left = len(selector.get_map())
    if left:
        answers["timed out"] = left
    print(json.dumps({"connections": opened, "answers": answers, "in_flight_peak": peak,
                      "seconds": round(time.monotonic() - started, 2)}))


if __name__ == "__main__":
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]) if len(sys.argv) > 3 else 60)
