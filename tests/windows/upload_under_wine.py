"""The Windows scan's upload, under Wine, against a test intake on loopback HTTPS.

Usage: upload_under_wine.py OSKEL_SCAN_EXE TRUST_CERTIFICATE_EXE WINE

WinHTTP checks the intake's certificate against the system's store: a certificate nobody trusts is
refused before any request is sent; once trusted the Windows way (in the user's root store), the
upload goes through with the token as its bearer credential.
"""
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

TOKEN = "tok-windows-7"


class Intake(BaseHTTPRequestHandler):
    received = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        Intake.received.append((self.path, self.headers.get("Authorization"), body))
        answer = json.dumps({"status": "received", "quote_id": "q-7", "checkout_path": "/checkout/q-7"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


def windows_path(path: Path) -> str:
    return "Z:" + str(path).replace("/", "\\")


def main() -> int:
    scan, trust, wine = sys.argv[1:4]
    env = dict(os.environ, WINEDEBUG="-all")
    with tempfile.TemporaryDirectory(prefix="oskel-windows-upload-") as scratch:
        scratch = Path(scratch)
        key, cert, der = scratch / "key.pem", scratch / "cert.pem", scratch / "cert.der"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-addext",
                        "basicConstraints=critical,CA:TRUE", "-keyout", str(key), "-out", str(cert)],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "x509", "-in", str(cert), "-outform", "DER", "-out", str(der)], check=True)
        server = ThreadingHTTPServer(("127.0.0.1", 0), Intake)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        # By name: WinHTTP matches a certificate's DNS names, not its addresses.
        url = f"https://localhost:{server.server_address[1]}/api/reports"
        (scratch / "home" / "Documents").mkdir(parents=True)
        (scratch / "home" / "Documents" / "invoices.csv").write_text("Date,Customer,Amount\n2026-01-05,Acme,10\n")

        def upload(report: str):
            return subprocess.run([wine, scan, "--root", windows_path(scratch / "home"), "--out-dir",
                                   windows_path(scratch / report), "--no-open", "--consent-upload", "--intake-id",
                                   "intake-7", "--upload-token", "-", "--upload-url", url],
                                  input=TOKEN + "\n", capture_output=True, text=True, env=env, timeout=120)

        failures = []
        untrusted = upload("untrusted")
        # Windows names the untrusted certificate; Wine's WinHTTP reports the secure channel as failed.
        refusals = ("Report upload failed: The server's certificate is not trusted",
                    "Report upload failed: A secure connection to the server could not be made")
        if untrusted.returncode == 0 or not any(text in untrusted.stderr for text in refusals) or Intake.received:
            failures.append(f"an untrusted certificate was not refused: {untrusted.returncode} {untrusted.stderr}")
        if TOKEN in untrusted.stderr + untrusted.stdout:
            failures.append("the token was shown")

        subprocess.run([wine, trust, "add", windows_path(der)], check=True, env=env)
        try:
            trusted = upload("trusted")
        finally:
            subprocess.run([wine, trust, "remove", windows_path(der)], env=env)
        if trusted.returncode != 0 or "Hosted quote: report uploaded" not in trusted.stdout:
            failures.append(f"the trusted upload failed: {trusted.returncode} {trusted.stdout} {trusted.stderr}")
        elif len(Intake.received) != 1:
            failures.append(f"the intake got {len(Intake.received)} requests")
        else:
            path, authorization, body = Intake.received[0]
            payload = json.loads(body)
            if (path, authorization) != ("/api/reports", "Bearer " + TOKEN) or \
                    payload.get("schema") != "OskelHostedReportUploadV1" or payload.get("intake_id") != "intake-7":
                failures.append(f"unexpected request: {path} {authorization} {payload.get('schema')}")
        server.shutdown()
        for failure in failures:
            print(failure)
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
