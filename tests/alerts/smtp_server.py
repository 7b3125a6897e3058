#!/usr/bin/python3
"""Test mail server: aiosmtpd on 127.0.0.1 with PLAIN authentication and STARTTLS or TLS from
the first byte. Every accepted message is written to OUT/<n>.eml (the data as received, after
the dot transparency is undone, CR LF kept) and then OUT/<n>.json (envelope, MAIL options,
login, whether the session was encrypted). Recipients starting with "refused" are refused.
Prints READY once it accepts connections."""
import argparse
import json
import os
import ssl
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mode", choices=["starttls", "tls"], required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(args.cert, args.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (mechanism == "PLAIN" and auth_data.login == args.user.encode()
              and auth_data.password == args.password.encode())
        if not ok:
            return AuthResult(success=False, handled=False)
        return AuthResult(success=True, auth_data=auth_data.login.decode())

    class Handler:
        count = 0

        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address.startswith("refused"):
                return "550 5.1.1 mailbox unavailable"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            Handler.count += 1
            base = os.path.join(args.out, str(Handler.count))
            with open(base + ".eml", "wb") as f:
                f.write(envelope.original_content)
            meta = {
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "mail_options": envelope.mail_options,
                "login": session.auth_data,
                "tls": server.transport.get_extra_info("ssl_object") is not None,
            }
            with open(base + ".tmp", "w") as f:
                json.dump(meta, f)
            os.rename(base + ".tmp", base + ".json")
            return "250 OK queued"

    common = dict(authenticator=authenticator, enable_SMTPUTF8=True, server_hostname="localhost")
    if args.mode == "tls":
        controller = Controller(Handler(), hostname="127.0.0.1", port=args.port, ssl_context=tls,
                                auth_require_tls=False, **common)
    else:
        controller = Controller(Handler(), hostname="127.0.0.1", port=args.port, tls_context=tls,
                                auth_require_tls=True, **common)
    controller.start()
    print("READY", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        controller.stop()


if __name__ == "__main__":
    sys.exit(main())
