#!/usr/bin/env python3
"""A loopback HTTP/1.1 proxy between the service and its PocketBase, for the benchmark rows
that need what PocketBase itself does not offer: an answer held back (every request waits
DELAY ms before it is sent on), and a count of the records PocketBase returned to list reads.
One upstream connection per client connection, requests sent on as they came. Standard library
only.

    store_proxy.py LISTEN_PORT UPSTREAM_PORT [--delay-ms N]

Answered by the proxy itself, not sent on:
    GET  /_proxy/counts       {"lists": n, "returned": n, "counted": n, "requests": n,
                              "health": n}: list reads (GET .../records), the items they
                              returned, and the rows PocketBase counted for their totals
                              (totalItems of the answers that carried one; skipTotal answers -1
                              and adds nothing); every request sent on, and the health checks
                              (GET /api/health) among them
    POST /_proxy/delay?ms=N   sets the delay
"""
import argparse
import asyncio
import json
import re
import resource
import sys
import urllib.parse

LIST_PATH = re.compile(r"^/api/collections/[^/]+/records(\?|$)")
counts = {"lists": 0, "returned": 0, "counted": 0, "requests": 0, "health": 0}
delay = [0.0]


async def read_head(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name:
            fields[name.strip().lower()] = value.strip()
    return head, lines[0], fields


async def read_body(reader, fields, raw):
    """Reads a message body after its head; appends the bytes as they came to raw, returns the
    decoded body."""
    if fields.get("transfer-encoding", "").lower() == "chunked":
        body = bytearray()
        while True:
            size_line = await reader.readuntil(b"\r\n")
            raw += size_line
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                while True:
                    trailer = await reader.readuntil(b"\r\n")
                    raw += trailer
                    if trailer == b"\r\n":
                        return bytes(body)
            chunk = await reader.readexactly(size + 2)
            raw += chunk
            body += chunk[:-2]
    length = int(fields.get("content-length", "0"))
    body = await reader.readexactly(length) if length else b""
    raw += body
    return body


TOTAL = re.compile(rb'"totalItems":(-?[0-9]+)')


def count_list(target, body):
    counts["lists"] += 1
    if "fields=" in target:
        page = json.loads(body)
        counts["returned"] += len(page.get("items") or [])
        counts["counted"] += max(0, page.get("totalItems", -1))
        return
    # Every record PocketBase lists carries its collectionId unless `fields` picks others; a
    # count of those keeps a million records' pages from being decoded here.
    counts["returned"] += body.count(b'"collectionId":')
    total = TOTAL.search(body)
    counts["counted"] += max(0, int(total.group(1))) if total else 0


def local_answer(method, target):
    path, _, query = target.partition("?")
    if path == "/_proxy/counts":
        return 200, json.dumps(counts)
    if path == "/_proxy/delay" and method == "POST":
        delay[0] = float(urllib.parse.parse_qs(query).get("ms", ["0"])[0]) / 1000
        return 200, json.dumps({"delay_ms": delay[0] * 1000})
    return 404, "{}"


async def serve(client_reader, client_writer, upstream_port):
    upstream = None
    try:
        while True:
            try:
                head, request_line, fields = await read_head(client_reader)
            except (asyncio.IncompleteReadError, ConnectionError):
                return
            raw = bytearray(head)
            await read_body(client_reader, fields, raw)
            method, target = request_line.split(" ")[:2]
            if target.startswith("/_proxy/"):
                status, text = local_answer(method, target)
                client_writer.write(f"HTTP/1.1 {status} OK\r\nContent-Type: application/json\r\n"
                                    f"Content-Length: {len(text)}\r\n\r\n{text}".encode())
                await client_writer.drain()
                continue
            counts["requests"] += 1
            if target.split("?")[0] == "/api/health":
                counts["health"] += 1
            if delay[0] > 0:
                await asyncio.sleep(delay[0])
            if upstream is None:
                upstream = await asyncio.open_connection("127.0.0.1", upstream_port)
            up_reader, up_writer = upstream
            up_writer.write(raw)
            await up_writer.drain()
            answer_head, status_line, answer_fields = await read_head(up_reader)
            answer = bytearray(answer_head)
            body = await read_body(up_reader, answer_fields, answer)
            client_writer.write(answer)
            await client_writer.drain()
            if method == "GET" and status_line.split(" ")[1] == "200" and LIST_PATH.match(target):
                count_list(target, body)
            if answer_fields.get("connection", "").lower() == "close":
                up_writer.close()
                upstream = None
    except (asyncio.IncompleteReadError, ConnectionError, ValueError) as failed:
        print(f"store_proxy: {failed!r}", file=sys.stderr)
    finally:
        client_writer.close()
        if upstream:
            upstream[1].close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("listen_port", type=int)
    parser.add_argument("upstream_port", type=int)
    parser.add_argument("--delay-ms", type=float, default=0)
    args = parser.parse_args()
    delay[0] = args.delay_ms / 1000
    # Every report in flight holds a connection on each side.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    server = await asyncio.start_server(lambda r, w: serve(r, w, args.upstream_port), "127.0.0.1",
                                        args.listen_port, backlog=16384, limit=1 << 20)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
