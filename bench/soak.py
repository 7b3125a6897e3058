#!/usr/bin/env python3
"""Posts installation reports to a running service from concurrent senders while the store's
connections are dropped now and then, then reads the store (PocketBase) back and checks that
every installation's record agrees with the answers the service gave.

The drops are played by a proxy this script runs in front of PocketBase (--proxy; give its
address to the service as PB_URL): in a drop phase each request the service sends is read and
its connection closed unanswered, never reaching PocketBase.

Each installation is one random_id with two reports: "installing", then its outcome. For every
random_id the store must hold:
  final report answered 202              exactly one record, with the final status
  final 502/unanswered, first 202        exactly one record (installing, or final if the
                                         update landed before the failure)
  both 502/unanswered                    no record or one (installing or final)
More than one record is a duplicate; fewer than owed is a loss; any other answer than 202 or
502 is unexpected. Exits 1 on any of these. Standard library only.

With --resend (for a service with the spool on, whose store or process may be down meanwhile:
bench/spool_fault.sh) a report that gets no answer, 502 or 503 is sent again after a short
pause until it is answered 202, as a patient install script would; after the last report the
check waits until the service's /metrics shows an empty spool. Every installation then owes
exactly one record with its final status.
"""
import argparse
import asyncio
import json
import sys
import time
import uuid

FINALS = ("sucess", "failed", "unknown")


class Connection:
    """One keep-alive HTTP/1.1 connection; reopened after the server closes it."""

    def __init__(self, host, port):
        self.host, self.port = host, port
        self.reader = self.writer = None

    async def close(self):
        if self.writer:
            self.writer.close()
            try:
                await self.writer.wait_closed()
            except OSError:
                pass
        self.reader = self.writer = None

    async def request(self, method, path, body=b"", headers=None, timeout=30.0):
        """Returns (status, body); status 0 when no answer came."""
        try:
            return await asyncio.wait_for(self._request(method, path, body, headers or {}), timeout)
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError):
            await self.close()
            return 0, b""

    async def _request(self, method, path, body, headers):
        if not self.writer:
            self.reader, self.writer = await asyncio.open_connection(self.host, self.port)
        head = f"{method} {path} HTTP/1.1\r\nHost: {self.host}:{self.port}\r\nContent-Length: {len(body)}\r\n"
        for name, value in headers.items():
            head += f"{name}: {value}\r\n"
        self.writer.write(head.encode() + b"\r\n" + body)
        await self.writer.drain()
        status_line = await self.reader.readuntil(b"\r\n")
        status = int(status_line.split()[1])
        length, close, chunked = 0, False, False
        while True:
            line = await self.reader.readuntil(b"\r\n")
            if line == b"\r\n":
                break
            name, _, value = line.decode("latin-1").partition(":")
            name, value = name.strip().lower(), value.strip()
            if name == "content-length":
                length = int(value)
            elif name == "transfer-encoding" and value.lower() == "chunked":
                chunked = True
            elif name == "connection" and value.lower() == "close":
                close = True
        if chunked:
            # PocketBase (Go's net/http) sends larger answers in chunks.
            payload = b""
            while size := int((await self.reader.readuntil(b"\r\n")).split(b";")[0], 16):
                payload += await self.reader.readexactly(size)
                await self.reader.readexactly(2)
            while await self.reader.readuntil(b"\r\n") != b"\r\n":
                pass
        else:
            payload = await self.reader.readexactly(length)
        if close:
            await self.close()
        return status, payload


def report(random_id, status, index):
    body = {"random_id": random_id, "type": "lxc" if index % 2 else "vm", "nsapp": f"app{index % 37}",
            "status": status, "os_type": "debian", "method": "default", "pve_version": "8.2"}
    if status != "installing":
        body["exit_code"] = 1 if status == "failed" else 0
        if status == "failed":
            body["error"] = "apt failed"
    return json.dumps(body).encode()


async def post(args, conn, body, resent):
    """One report; with --resend, again after a pause until it is answered 202."""
    status, _ = await conn.request("POST", "/telemetry", body)
    while args.resend and status != 202:
        resent[status] = resent.get(status, 0) + 1
        await asyncio.sleep(0.2)
        status, _ = await conn.request("POST", "/telemetry", body)
    return status


async def sender(args, ids, answers, start_index, resent):
    conn = Connection(args.service_host, args.service_port)
    for offset, random_id in enumerate(ids):
        index = start_index + offset
        final = FINALS[index % len(FINALS)]
        first = await post(args, conn, report(random_id, "installing", index), resent)
        second = await post(args, conn, report(random_id, final, index), resent)
        answers[random_id] = (first, second, final)
    await conn.close()


async def wait_for_empty_spool(args, limit):
    """Polls /metrics until quellhaven_spool_pending is 0; the seconds it took, or None."""
    started = time.monotonic()
    conn = Connection(args.service_host, args.service_port)
    while time.monotonic() - started < limit:
        status, body = await conn.request("GET", "/metrics")
        for line in body.decode("utf-8", "replace").splitlines():
            if status == 200 and line == "quellhaven_spool_pending 0":
                await conn.close()
                return time.monotonic() - started
        await asyncio.sleep(0.5)
    await conn.close()
    return None


class DroppingProxy:
    """Forwards connections to the store; while `dropping` is set, each request read is
    answered by closing its connection. Requests are framed by their Content-Length (the
    service sends no other); answers are copied back as they come, whatever their framing."""

    def __init__(self, upstream_host, upstream_port):
        self.upstream = (upstream_host, upstream_port)
        self.dropping = False
        self.dropped = 0
        self.server = None

    async def start(self, host, port):
        self.server = await asyncio.start_server(self.serve, host, int(port))

    def stop(self):
        # The listener only: waiting for the service's kept-alive connections would never end.
        self.server.close()

    async def serve(self, client_reader, client_writer):
        upstream_writer = relay = None
        try:
            while True:
                head = await client_reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.decode("latin-1").partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value.strip())
                    elif name.strip().lower() == "transfer-encoding":
                        raise ValueError("a request without Content-Length")
                body = await client_reader.readexactly(length)
                if self.dropping:
                    self.dropped += 1
                    return
                if upstream_writer is None:
                    upstream_reader, upstream_writer = await asyncio.open_connection(*self.upstream)
                    relay = asyncio.create_task(self.copy(upstream_reader, client_writer))
                upstream_writer.write(head + body)
                await upstream_writer.drain()
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError, asyncio.CancelledError):
            pass
        finally:
            if relay:
                relay.cancel()
            for writer in (upstream_writer, client_writer):
                if writer:
                    writer.close()

    @staticmethod
    async def copy(reader, writer):
        try:
            while chunk := await reader.read(65536):
                writer.write(chunk)
                await writer.drain()
        except (OSError, asyncio.CancelledError):
            pass
        writer.close()


async def toggle_drops(args, proxy, done, counter):
    """Drops the store's connections for drop_for seconds every period seconds."""
    while not done.is_set():
        proxy.dropping = True
        counter[0] += 1
        await asyncio.sleep(args.drop_for)
        proxy.dropping = False
        try:
            await asyncio.wait_for(done.wait(), args.period - args.drop_for)
        except asyncio.TimeoutError:
            pass


async def read_store(args, prefix):
    store = Connection(args.store_host, args.store_port)
    credentials = json.dumps({"identity": args.identity, "password": args.password}).encode()
    status, body = await store.request("POST", f"/api/collections/{args.auth_collection}/auth-with-password",
                                       credentials, {"Content-Type": "application/json"})
    if status != 200:
        raise RuntimeError(f"sign-in to the store failed: {status}")
    auth = {"Authorization": "Bearer " + json.loads(body)["token"]}
    records, page = {}, 1
    while True:
        path = (f"/api/collections/{args.collection}/records?page={page}&perPage=1000"
                f"&fields=id,random_id,status&sort=id")
        status, body = await store.request("GET", path, headers=auth, timeout=120)
        if status != 200:
            raise RuntimeError(f"listing the store failed: {status} {body[:200]!r}")
        listed = json.loads(body)
        for item in listed["items"]:
            records.setdefault(item["random_id"], []).append(item["status"])
        if page >= listed["totalPages"] or not listed["items"]:
            break
        page += 1
    await store.close()
    return {k: v for k, v in records.items() if k.startswith(prefix)}, sum(
        len(v) for k, v in records.items() if not k.startswith(prefix))


def account(answers, stored):
    counts = dict.fromkeys(("complete", "left_installing", "absent_after_502s", "final_despite_502",
                            "lost", "duplicated", "wrong_status", "unexpected_answers"), 0)
    problems = []
    for random_id, (first, second, final) in answers.items():
        statuses = stored.get(random_id, [])
        for answer in (first, second):
            if answer not in (202, 502):
                counts["unexpected_answers"] += 1
                problems.append(f"{random_id}: answer {answer}")
        if len(statuses) > 1:
            counts["duplicated"] += 1
            problems.append(f"{random_id}: {len(statuses)} records {statuses} after answers {first}/{second}")
        elif second == 202:
            if not statuses:
                counts["lost"] += 1
                problems.append(f"{random_id}: no record after answers {first}/{second}")
            elif statuses[0] != final:
                counts["wrong_status"] += 1
                problems.append(f"{random_id}: status {statuses[0]} instead of {final}")
            else:
                counts["complete"] += 1
        elif not statuses:
            if first == 202:
                counts["lost"] += 1
                problems.append(f"{random_id}: no record after answers {first}/{second}")
            else:
                counts["absent_after_502s"] += 1
        elif statuses[0] == "installing":
            counts["left_installing"] += 1
        elif statuses[0] == final:
            counts["final_despite_502"] += 1
        else:
            counts["wrong_status"] += 1
            problems.append(f"{random_id}: status {statuses[0]} after answers {first}/{second}")
    return counts, problems


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--service", required=True, help="host:port of the service")
    parser.add_argument("--store", required=True, help="host:port of PocketBase, read back at the end")
    parser.add_argument("--proxy", help="host:port for the dropping proxy to PocketBase (the service's PB_URL)")
    parser.add_argument("--password", required=True, help="the store account's password")
    parser.add_argument("--identity", default="service@quellhaven.local")
    parser.add_argument("--auth-collection", default="_dev_telemetry_service")
    parser.add_argument("--collection", default="_dev_telemetry_data")
    parser.add_argument("--reports", type=int, default=500, help="reports to post (two per installation)")
    parser.add_argument("--senders", type=int, default=20)
    # A fifth of the time dropped, in phases short enough that the ctest's run of about a second
    # sees dozens: a single phase at its start would catch the sign-in alone.
    parser.add_argument("--period", type=float, default=0.05, help="seconds between drop phases")
    parser.add_argument("--drop-for", type=float, default=0.01, help="seconds each drop phase lasts")
    parser.add_argument("--min-502", type=int, default=1, help="fail unless the drops caused this many 502s")
    parser.add_argument("--resend", action="store_true", help="send each report until it is answered 202 (spool)")
    parser.add_argument("--no-drops", action="store_true", help="leave the store's connections alone (no proxy)")
    parser.add_argument("--drain-limit", type=float, default=900, help="seconds to wait for an empty spool")
    args = parser.parse_args()
    args.service_host, args.service_port = args.service.rsplit(":", 1)
    args.store_host, args.store_port = args.store.rsplit(":", 1)
    if not args.no_drops and not args.proxy:
        parser.error("the drops need --proxy (or --no-drops)")

    prefix = "soak-" + uuid.uuid4().hex[:8] + "-"
    installations = max(1, args.reports // 2)
    ids = [f"{prefix}{i}" for i in range(installations)]
    answers = {}
    done, drops = asyncio.Event(), [0]
    started = time.monotonic()
    proxy = toggler = None
    if not args.no_drops:
        proxy = DroppingProxy(args.store_host, args.store_port)
        await proxy.start(*args.proxy.rsplit(":", 1))
        toggler = asyncio.create_task(toggle_drops(args, proxy, done, drops))
    share = (installations + args.senders - 1) // args.senders
    resent = {}
    await asyncio.gather(*(sender(args, ids[i:i + share], answers, i, resent) for i in range(0, installations, share)))
    elapsed = time.monotonic() - started
    done.set()
    if toggler:
        await toggler
        proxy.stop()
    drained = None
    if args.resend:
        drained = await wait_for_empty_spool(args, args.drain_limit)

    stored, foreign = await read_store(args, prefix)
    counts, problems = account(answers, stored)
    flat = [a for first, second, _ in answers.values() for a in (first, second)]
    print(f"installations {installations}, reports {len(flat)}, senders {args.senders}, "
          f"{elapsed:.1f} s ({len(flat) / elapsed:.0f} reports/s), drop phases {drops[0]}, "
          f"store requests dropped {proxy.dropped if proxy else 0}")
    print(f"answers: 202 {flat.count(202)}, 502 {flat.count(502)}, other {len(flat) - flat.count(202) - flat.count(502)}")
    if args.resend:
        print("sent again after: " + (", ".join(f"{'no answer' if k == 0 else k} {v}" for k, v in sorted(resent.items()))
                                      or "nothing"))
        print(f"spool empty {drained:.1f} s after the last report" if drained is not None
              else f"spool not empty after {args.drain_limit:.0f} s")
    print(f"records in the store for this run: {sum(len(v) for v in stored.values())} (others: {foreign})")
    print("installations: " + ", ".join(f"{k} {v}" for k, v in counts.items()))
    for line in problems[:20]:
        print("  " + line)
    failed = counts["lost"] or counts["duplicated"] or counts["wrong_status"] or counts["unexpected_answers"]
    if args.resend and (drained is None or counts["complete"] != installations):
        print(f"FAIL: {installations - counts['complete']} installations without their final record")
        failed = True
    if flat.count(502) < args.min_502:
        print(f"FAIL: only {flat.count(502)} answers 502; the drops did not reach the service")
        failed = True
    print("FAIL" if failed else "OK")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
