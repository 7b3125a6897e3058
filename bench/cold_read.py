#!/usr/bin/env python3
"""The cold-read row of bench/compare.sh: a dashboard answered from the store on every request.

    bench/cold_read.py seed PORT INSTALLATIONS   posts that many installations to the service
        (an "installing" report each, then for most a final one), so the store holds one record
        per installation; prints the number of reports accepted. Rate limiting must be off.
    bench/cold_read.py time PORT REQUESTS        one warm-up GET /api/dashboard (it also signs
        the service in at the store), then REQUESTS more one after another on one keep-alive
        connection; prints one JSON object: {"requests": n, "median_ms": m, "max_ms": x,
        "statuses": {...}, "x_cache": {...}, "total_installs": t} (t from the last answer).
"""
import http.client
import json
import statistics
import sys
import time

APPS = ["nginx", "docker", "homeassistant", "pihole", "jellyfin", "nextcloud", "vaultwarden", "adguard",
        "plex", "grafana", "postgresql", "mariadb", "uptimekuma", "immich", "wireguard", "frigate"]
OSES = [("debian", "12"), ("debian", "12"), ("debian", "11"), ("ubuntu", "24.04"), ("alpine", "3.20")]
PVE = ["8.3.2", "8.2.7", "8.2.4", "8.1.10", "7.4-19"]
ERRORS = ["E: Unable to locate package python3-venv", "curl: (6) Could not resolve host: github.com",
          "No space left on device", "wget exited with code 8",
          "dpkg was interrupted, you must manually run 'dpkg --configure -a'"]


def post(connection, body):
    connection.request("POST", "/telemetry", json.dumps(body), {"Content-Type": "application/json"})
    answer = connection.getresponse()
    answer.read()
    return answer.status


def seed(port, installations):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    accepted = 0
    for i in range(installations):
        app, (os_type, os_version) = APPS[i % len(APPS)], OSES[i % len(OSES)]
        kind = "vm" if i % 7 == 0 else "lxc"
        first = {"random_id": f"cold-{i}", "type": kind, "nsapp": app, "status": "installing",
                 "ct_type": 0 if kind == "vm" else 1, "disk_size": 4 + i % 28, "core_count": 1 << (i % 3),
                 "ram_size": 512 << (i % 4), "os_type": os_type, "os_version": os_version,
                 "pve_version": PVE[i % len(PVE)], "method": "advanced" if i % 6 == 0 else "default"}
        accepted += post(connection, first) == 202
        final = {"random_id": first["random_id"], "type": kind, "nsapp": app}
        roll = i % 20
        if roll < 14:
            final["status"] = "sucess"
        elif roll < 17:
            final.update(status="failed", error=ERRORS[i % len(ERRORS)], exit_code=[1, 2, 100, 127][i % 4])
        elif roll < 18:
            final["status"] = "unknown"
        else:
            continue  # still installing
        accepted += post(connection, final) == 202
    print(accepted)


def timed_get(connection):
    started = time.perf_counter()
    connection.request("GET", "/api/dashboard")
    answer = connection.getresponse()
    body = answer.read()
    return (time.perf_counter() - started) * 1000, answer.status, answer.getheader("X-Cache", "none"), body


def time_reads(port, requests):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    timed_get(connection)
    walls, statuses, cache_states, body = [], {}, {}, b""
    for _ in range(requests):
        wall, status, cache_state, body = timed_get(connection)
        walls.append(wall)
        statuses[str(status)] = statuses.get(str(status), 0) + 1
        cache_states[cache_state] = cache_states.get(cache_state, 0) + 1
    try:
        total = json.loads(body)["total_installs"]
    except (ValueError, KeyError, TypeError):
        total = None
    print(json.dumps({"requests": requests, "median_ms": round(statistics.median(walls), 1),
                      "max_ms": round(max(walls), 1), "statuses": statuses, "x_cache": cache_states,
                      "total_installs": total}))


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] not in ("seed", "time"):
        sys.exit(__doc__)
    (seed if sys.argv[1] == "seed" else time_reads)(int(sys.argv[2]), int(sys.argv[3]))
