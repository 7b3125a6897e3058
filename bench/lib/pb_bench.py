#!/usr/bin/env python3
"""Superuser chores of the benchmarks on their own PocketBase (scripts/lib/pocketbase.sh started
it; the superuser's email and password come from QH_PB_SUPERUSER_EMAIL and
QH_PB_SUPERUSER_PASSWORD, never from the command line).

    pb_bench.py public-copy URL NAME
        Adds NAME, a copy of _dev_telemetry_data (same fields and indexes) whose create and
        update rules are public: what install scripts posting straight to PocketBase would
        write into, the anchor of the ingest rows.
    pb_bench.py patch-targets URL NAME THREADS PER_THREAD
        Writes PER_THREAD records for each wrk thread into NAME under the ids the PATCH mode of
        bench/telemetry_wrk.lua asks for ("p", the thread in two digits, n in twelve), as
        "installing" reports; through the batch API when it is on, else one create each.
    pb_bench.py count URL NAME [FILTER]
        Prints how many records of NAME match FILTER (all without one).
    pb_bench.py token-duration URL AUTH_COLLECTION SECONDS
        Sets how long the auth collection's sign-in tokens last (PocketBase takes 10 s at least).
"""
import importlib.util
import os
import sys
import urllib.parse

SOURCE = "_dev_telemetry_data"

# The set-up command's PocketBase client (scripts/pocketbase-setup.py), shared rather than copied.
_spec = importlib.util.spec_from_file_location(
    "pocketbase_setup", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "pocketbase-setup.py"))
_setup = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_setup)


def call(url, method, path, body=None, token=None, timeout=600):
    """One request as the set-up command sends it: (status, decoded JSON or None)."""
    client = _setup.PocketBase(url, timeout)
    client.token = token
    return client.call(method, path, body)


def superuser(url):
    email = os.environ.get("QH_PB_SUPERUSER_EMAIL", "admin@quellhaven.local")
    password = os.environ.get("QH_PB_SUPERUSER_PASSWORD", "quellhaven-demo")
    status, answer = call(url, "POST", "/api/collections/_superusers/auth-with-password",
                          {"identity": email, "password": password})
    if status != 200:
        sys.exit(f"pb_bench: the superuser cannot sign in: {status}")
    return answer["token"]


def public_copy(url, name):
    token = superuser(url)
    status, source = call(url, "GET", f"/api/collections/{SOURCE}", token=token)
    if status != 200:
        sys.exit(f"pb_bench: cannot read {SOURCE}: {status} {source}")
    status, _ = call(url, "GET", f"/api/collections/{name}", token=token)
    if status == 200:
        return
    copy = {key: source[key] for key in ("type", "fields")}
    copy.update(name=name, listRule=None, viewRule=None, createRule="", updateRule="", deleteRule=None)
    for field in copy["fields"]:
        field.pop("id", None)
    # Index names are the database's, not the collection's: each copy needs its own.
    copy["indexes"] = [index.replace(SOURCE, name).replace("idx_", f"idx_{name.strip('_')}_", 1)
                       for index in source.get("indexes", [])]
    status, answer = call(url, "POST", "/api/collections", copy, token)
    if status != 200:
        sys.exit(f"pb_bench: cannot create {name}: {status} {answer}")


def target_id(thread, n):
    return f"p{thread:02d}{n:012d}"


def patch_targets(url, name, threads, per_thread):
    token = superuser(url)
    records = [{"id": target_id(t, n), "random_id": f"target-{t}-{n}", "type": "lxc", "nsapp": "homeassistant",
                "status": "installing", "ct_type": 1, "disk_size": 16, "core_count": 4, "ram_size": 4096,
                "os_type": "debian", "os_version": "12", "pve_version": "8.2.4", "method": "default"}
               for t in range(threads) for n in range(1, per_thread + 1)]
    path = f"/api/collections/{name}/records"
    status, settings = call(url, "GET", "/api/settings", token=token)
    if status == 200 and settings.get("batch", {}).get("enabled"):
        size = settings["batch"].get("maxRequests", 50)
        for start in range(0, len(records), size):
            chunk = [{"method": "POST", "url": path, "body": r} for r in records[start:start + size]]
            status, answer = call(url, "POST", "/api/batch", {"requests": chunk}, token)
            if status != 200:
                sys.exit(f"pb_bench: batch create failed: {status} {str(answer)[:300]}")
        return
    for record in records:
        status, answer = call(url, "POST", path, record, token)
        if status != 200:
            sys.exit(f"pb_bench: create failed: {status} {str(answer)[:300]}")


def count(url, name, filter_text=""):
    token = superuser(url)
    query = {"perPage": 1, "fields": "id"}
    if filter_text:
        query["filter"] = filter_text
    status, answer = call(url, "GET", f"/api/collections/{name}/records?{urllib.parse.urlencode(query)}",
                          token=token)
    if status != 200:
        sys.exit(f"pb_bench: cannot count {name}: {status} {answer}")
    print(answer["totalItems"])


def token_duration(url, name, seconds):
    token = superuser(url)
    status, answer = call(url, "PATCH", f"/api/collections/{name}", {"authToken": {"duration": seconds}}, token)
    if status != 200:
        sys.exit(f"pb_bench: cannot set the token duration of {name}: {status} {answer}")


def main(argv):
    if len(argv) == 3 and argv[0] == "public-copy":
        public_copy(argv[1], argv[2])
    elif len(argv) == 5 and argv[0] == "patch-targets":
        patch_targets(argv[1], argv[2], int(argv[3]), int(argv[4]))
    elif len(argv) == 4 and argv[0] == "token-duration":
        token_duration(argv[1], argv[2], int(argv[3]))
    elif len(argv) in (3, 4) and argv[0] == "count":
        count(argv[1], argv[2], argv[3] if len(argv) == 4 else "")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
