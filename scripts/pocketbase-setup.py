#!/usr/bin/env python3
"""Sets up a PocketBase server for Quellhaven; safe to run again (a second run changes nothing).

1. Imports deploy/pocketbase/collections.json through PUT /api/collections/import with
   "deleteMissing": false, so the server's other collections stay as they are; skipped when
   every collection already holds what the file says.
2. Creates the service account in its auth collection, or sets its password when the account
   exists and does not sign in with it; an account that signs in is left alone (a new password
   would end the tokens it holds).
3. With --batch, turns PocketBase's batch API on (needed by PB_BATCH=true); with
   --exempt-address ADDR, keeps ADDR out of PocketBase's rate limiter.

Settings come from the environment, named as the service's own: PB_URL, PB_IDENTITY,
PB_PASSWORD, PB_AUTH_COLLECTION (default _dev_telemetry_service), and the superuser's
PB_SUPERUSER_EMAIL and PB_SUPERUSER_PASSWORD. Passwords are read from the environment only (or
asked for on a terminal), never from the command line, and never printed.

Exit status: 0 done, 1 a step failed (the message says which), 2 bad usage.
"""

import argparse
import getpass
import json
import os
import sys
import urllib.error
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_COLLECTIONS = os.path.join(ROOT, "deploy", "pocketbase", "collections.json")


class SetupError(Exception):
    pass


class PocketBase:
    def __init__(self, url, timeout):
        self.url = url.rstrip("/")
        self.timeout = timeout
        self.token = None

    def call(self, method, path, body=None, token=True):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        if token and self.token:
            request.add_header("Authorization", self.token)
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as answer:
                text = answer.read()
                return answer.status, (json.loads(text) if text.strip() else None)
        except urllib.error.HTTPError as failed:
            text = failed.read()
            try:
                return failed.code, json.loads(text)
            except ValueError:
                return failed.code, {"message": text.decode(errors="replace").strip()}
        except (urllib.error.URLError, OSError) as failed:
            raise SetupError(f"cannot reach PocketBase at {self.url}: {getattr(failed, 'reason', failed)}")

    def sign_in(self, collection, identity, password):
        path = f"/api/collections/{urllib.parse.quote(collection, safe='')}/auth-with-password"
        status, answer = self.call("POST", path, {"identity": identity, "password": password}, token=False)
        if 200 <= status < 300 and answer and answer.get("token"):
            return answer["token"]
        return None


def message(answer):
    if not isinstance(answer, dict):
        return ""
    text = answer.get("message", "")
    if answer.get("data"):
        text += " " + json.dumps(answer["data"], sort_keys=True)
    return text.strip()


def holds(actual, wanted):
    """Whether `actual` holds everything `wanted` says: the server adds its own defaults around
    what an imported file sets, so only the file's members are compared. Field lists compare by
    field name; an index list compares as a set. The server answers an empty list where the
    file may say null (a rule's null, "superusers only", is kept apart from its "")."""
    if wanted is None and actual == []:
        return True
    if isinstance(wanted, dict):
        return isinstance(actual, dict) and all(holds(actual.get(key), value) for key, value in wanted.items())
    if isinstance(wanted, list):
        if not isinstance(actual, list):
            return False
        if all(isinstance(item, dict) and "name" in item for item in wanted):
            by_name = {item.get("name"): item for item in actual if isinstance(item, dict)}
            return len(by_name) == len(wanted) and all(holds(by_name.get(item["name"]), item) for item in wanted)
        if all(isinstance(item, str) for item in wanted):
            return sorted(actual) == sorted(wanted)
        return len(actual) == len(wanted) and all(holds(a, w) for a, w in zip(actual, wanted))
    return actual == wanted


def import_collections(pb, path):
    try:
        with open(path, encoding="utf-8") as file:
            collections = json.load(file)
    except (OSError, ValueError) as failed:
        raise SetupError(f"cannot read the collections file {path}: {failed}")
    if not isinstance(collections, list):
        raise SetupError(f"{path}: expected a list of collections")
    current = []
    for collection in collections:
        status, answer = pb.call("GET", "/api/collections/" + urllib.parse.quote(collection["name"], safe=""))
        current.append(answer if status == 200 else None)
    if all(holds(have, want) for have, want in zip(current, collections)):
        return "unchanged"
    status, answer = pb.call("PUT", "/api/collections/import", {"collections": collections, "deleteMissing": False})
    if status != 204 and not 200 <= status < 300:
        raise SetupError(f"collection import failed: {status} {message(answer)}")
    return "imported " + ", ".join(c["name"] for c in collections)


def ensure_account(pb, collection, identity, password):
    if pb.sign_in(collection, identity, password):
        return "unchanged"
    records = "/api/collections/" + urllib.parse.quote(collection, safe="") + "/records"
    literal = identity.replace("\\", "\\\\").replace("'", "\\'")
    if identity.endswith("\\"):
        raise SetupError("the service identity must not end in a backslash")
    query = urllib.parse.urlencode({"filter": f"email='{literal}'", "perPage": 1, "skipTotal": 1})
    status, answer = pb.call("GET", f"{records}?{query}")
    if status != 200:
        raise SetupError(f"cannot look up the service account: {status} {message(answer)}")
    fields = {"password": password, "passwordConfirm": password, "verified": True}
    items = answer.get("items") or []
    if items:
        status, answer = pb.call("PATCH", f"{records}/{items[0]['id']}", fields)
        done = "password set"
    else:
        status, answer = pb.call("POST", records, {"email": identity, **fields})
        done = "created"
    if not 200 <= status < 300:
        raise SetupError(f"cannot save the service account {identity}: {status} {message(answer)}")
    if not pb.sign_in(collection, identity, password):
        raise SetupError(f"the service account {identity} was saved but cannot sign in")
    return done


def ensure_settings(pb, batch, exempt):
    status, settings = pb.call("GET", "/api/settings")
    if status != 200:
        raise SetupError(f"cannot read the settings: {status} {message(settings)}")
    change, said = {}, []
    if batch and not settings.get("batch", {}).get("enabled"):
        change["batch"] = {"enabled": True}
        said.append("batch API turned on")
    limits = settings.get("rateLimits", {})
    excluded = list(limits.get("excludedIPs") or [])
    missing = [address for address in exempt if address not in excluded]
    if missing:
        change["rateLimits"] = {"excludedIPs": excluded + missing}
        said.append("rate limiter exempts " + ", ".join(missing))
    if not change:
        return "unchanged"
    status, answer = pb.call("PATCH", "/api/settings", change)
    if not 200 <= status < 300:
        raise SetupError(f"cannot change the settings: {status} {message(answer)}")
    return "; ".join(said)


def secret(name, prompt):
    value = os.environ.get(name, "")
    if not value and sys.stdin.isatty():
        value = getpass.getpass(prompt)
    if not value:
        raise SetupError(f"{name} is not set")
    return value


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     epilog="Passwords: PB_SUPERUSER_PASSWORD and PB_PASSWORD in the environment.")
    parser.add_argument("--url", default=os.environ.get("PB_URL", ""), help="PocketBase base URL (PB_URL)")
    parser.add_argument("--superuser", default=os.environ.get("PB_SUPERUSER_EMAIL", ""),
                        help="superuser email (PB_SUPERUSER_EMAIL)")
    parser.add_argument("--identity", default=os.environ.get("PB_IDENTITY", ""),
                        help="the service account's email (PB_IDENTITY)")
    parser.add_argument("--auth-collection", default=os.environ.get("PB_AUTH_COLLECTION", "_dev_telemetry_service"),
                        help="the service account's auth collection (PB_AUTH_COLLECTION)")
    parser.add_argument("--collections", default=DEFAULT_COLLECTIONS, help="collections file to import")
    parser.add_argument("--batch", action="store_true", help="turn the batch API on (for PB_BATCH=true)")
    parser.add_argument("--exempt-address", action="append", default=[], metavar="ADDR",
                        help="keep this client address out of PocketBase's rate limiter (repeatable)")
    parser.add_argument("--timeout", type=float, default=30, help="seconds per request (default 30)")
    args = parser.parse_args()
    for flag, value in (("--url", args.url), ("--superuser", args.superuser), ("--identity", args.identity)):
        if not value:
            parser.error(f"{flag} (or its environment variable) is required")

    try:
        pb = PocketBase(args.url, args.timeout)
        pb.token = pb.sign_in("_superusers", args.superuser, secret("PB_SUPERUSER_PASSWORD", "superuser password: "))
        if not pb.token:
            raise SetupError(f"the superuser {args.superuser} cannot sign in at {pb.url}")
        print("collections:", import_collections(pb, args.collections))
        print(f"service account {args.identity}:",
              ensure_account(pb, args.auth_collection, args.identity, secret("PB_PASSWORD", "service password: ")))
        print("settings:", ensure_settings(pb, args.batch, args.exempt_address))
    except SetupError as failed:
        print(f"pocketbase-setup: {failed}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
