"""Loopback SMTP server for the dispatch tests (Debian's python3-aiosmtpd).

Usage: smtp_server.py MODE CERT KEY OUTDIR [EXCLUDED,MECHANISMS]
MODE: starttls (STARTTLS required before AUTH), implicit (TLS from the first byte), or
cram_refused (as starttls, but CRAM-MD5 always answers 535 so the client must fall back).
Accepts user "alice" with password "s3cret" on CRAM-MD5, PLAIN and LOGIN, and XOAUTH2 with the
token "tok-123". Recipients bad*@ are refused with 550, later*@ with 451, busy*@ with 452 (rate limited). Every accepted message is
written to OUTDIR/N.eml with its envelope in OUTDIR/N.json; every login attempt adds
"MECHANISM ok|refused" to OUTDIR/auth.log. Prints the port on stdout when ready;
stops when stdin closes.
"""
import base64
import hashlib
import hmac
import json
import os
import socket
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

USER, PASSWORD, TOKEN = b"alice", b"s3cret", "tok-123"
OUTDIR = "."


def log_auth(mechanism, ok):
    with open(os.path.join(OUTDIR, "auth.log"), "a") as f:
        f.write("%s %s\n" % (mechanism, "ok" if ok else "refused"))
    return AuthResult(success=ok, handled=False)


class Handler:
    def __init__(self, mode, outdir):
        self.mode, self.outdir, self.count = mode, outdir, 0

    async def auth_CRAM__MD5(self, server, args):
        challenge = b"<12345.67890@loopback>"
        answer = await server.challenge_auth(challenge)
        if not isinstance(answer, bytes):
            return AuthResult(success=False, handled=True)
        user, _, digest = answer.partition(b" ")
        expected = hmac.new(PASSWORD, challenge, hashlib.md5).hexdigest().encode()
        ok = self.mode != "cram_refused" and user == USER and hmac.compare_digest(digest, expected)
        return log_auth("CRAM-MD5", ok)

    async def auth_XOAUTH2(self, server, args):
        if len(args) < 2:
            return AuthResult(success=False, handled=False)
        text = base64.b64decode(args[1]).decode()
        ok = text == "user=alice\x01auth=Bearer " + TOKEN + "\x01\x01"
        return log_auth("XOAUTH2", ok)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("bad"):
            return "550 5.1.1 <%s>: Recipient address rejected: User unknown" % address
        if address.startswith("busy"):
            return "452 4.5.3 <%s>: Too many messages, slow down" % address
        if address.startswith("later"):
            return "451 4.7.1 <%s>: Try again later" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.outdir, str(self.count))
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(base + ".json", "w") as f:
            json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos, "peer": session.peer[1]}, f)
        return "250 Message accepted"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == USER and auth_data.password == PASSWORD
    return log_auth(mechanism, ok)


def main():
    global OUTDIR
    mode, cert, key, outdir = sys.argv[1:5]
    OUTDIR = outdir
    excluded = [m for m in (sys.argv[5] if len(sys.argv) > 5 else "").split(",") if m]
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    options = dict(hostname="127.0.0.1", port=port, authenticator=authenticator, auth_required=True,
                   auth_exclude_mechanism=excluded)
    if mode == "implicit":
        controller = Controller(Handler(mode, outdir), ssl_context=context, auth_require_tls=False, **options)
    else:
        controller = Controller(Handler(mode, outdir), tls_context=context, require_starttls=True, **options)
    controller.start()
    print(port, flush=True)
    sys.stdin.read()
    controller.stop()


if __name__ == "__main__":
    main()
