#!/usr/bin/env python3
"""Loopback SMTP peer for the notification tests, built on aiosmtpd.

Each accepted message is written to OUT/<n>.eml (the exact DATA bytes) with
OUT/<n>.json describing the envelope; every AUTH attempt appends a line to
OUT/auth.log. OUT/ready appears once the server accepts connections. Runs
until killed.
"""
import argparse
import json
import os
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Handler:
    def __init__(self, out, reject_prefix, quit_reply):
        self.out = out
        self.reject_prefix = reject_prefix
        self.quit_reply = quit_reply
        self.count = 0
        self.lock = threading.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.reject_prefix and address.startswith(self.reject_prefix):
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_QUIT(self, server, session, envelope):
        return self.quit_reply or "221 Bye"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            n = self.count
        base = os.path.join(self.out, "%03d" % n)
        tls = server.transport.get_extra_info("ssl_object") is not None
        meta = {
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": tls,
            "login": session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None,
        }
        with open(base + ".json.tmp", "w") as f:
            json.dump(meta, f)
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".json.tmp", base + ".json")
        return "250 Message accepted"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--mode", choices=["plain", "starttls", "implicit"], default="plain")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--reject-prefix", default="")
    p.add_argument("--quit-reply", default="")
    p.add_argument("--out", required=True)
    a = p.parse_args()

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and a.user is not None
              and auth_data.login.decode() == a.user and auth_data.password.decode() == a.password)
        with open(os.path.join(a.out, "auth.log"), "a") as f:
            f.write("%s %s\n" % (mechanism, "ok" if ok else "refused"))
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    tls = None
    if a.mode in ("starttls", "implicit"):
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(a.cert, a.key)

    kwargs = dict(hostname=a.host, port=a.port, authenticator=authenticator if a.user else None)
    if a.mode == "starttls":
        kwargs.update(tls_context=tls, auth_require_tls=True)
    elif a.mode == "implicit":
        kwargs.update(ssl_context=tls, auth_require_tls=False)
    else:
        # The client decides whether credentials may cross a plain connection.
        kwargs.update(auth_require_tls=False)
    controller = Controller(Handler(a.out, a.reject_prefix, a.quit_reply), **kwargs)
    controller.start()
    with open(os.path.join(a.out, "ready"), "w") as f:
        f.write("%s:%d\n" % (a.host, a.port))
    threading.Event().wait()


if __name__ == "__main__":
    main()
