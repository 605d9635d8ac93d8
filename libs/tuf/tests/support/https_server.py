#!/usr/bin/python3
"""A small HTTPS file server for tests, with faults per path.

Usage:
  https_server.py --root DIR --cert-dir DIR --port-file FILE
                  [--port N] [--faults FILE] [--log FILE]
                  [--cert {good,foreign,expired}]

  --root DIR        the folder whose files are served (GET and HEAD; URL path = file path
                    below DIR; no listing, nothing outside DIR).
  --cert-dir DIR    where the certificates live; created on start when absent:
                      ca.pem                test CA (the CA file clients trust)
                      server.pem / server.key          127.0.0.1 + localhost, signed by ca.pem
                      foreign-ca.pem        a second CA, trusted by nobody
                      foreign.pem / foreign.key        same names, signed by foreign-ca.pem
                      expired.pem / expired.key        signed by ca.pem, expired a year ago
  --cert NAME       which server certificate to present: good (default), foreign, expired.
  --port N          the port (default 0: a free one).
  --port-file FILE  the port is written here (temp file + rename) once listening.
  --faults FILE     a JSON object mapping a URL path ("/metadata/timestamp.json") to one
                    fault; re-read on every request, so a test may change it live:
                      {"status": N}        answer status N with a short body
                      {"endless": true}    200 with an endless chunked body
                      {"drip": S}          200, the file's bytes one at a time, S s apart
                      {"hold": "/a/file"}  wait until that file exists, then serve normally
                      {"length": N}        Content-Length N whatever the body's length
                      {"body": "text"}     200 with that text as the body
                    A missing or unreadable faults file means no faults.
  --log FILE        every request path is appended here, one a line (also to stderr).

The server is threaded; stop it with SIGTERM or SIGINT.
"""

import argparse
import datetime
import http.server
import json
import os
import signal
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
import ipaddress


def _write(path, data):
    tmp = path + ".tmp.%d" % os.getpid()
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _key():
    return ec.generate_private_key(ec.SECP256R1())


def _key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def _make_ca(name):
    key = _key()
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=True, crl_sign=True,
                                         encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert


def _make_leaf(ca_key, ca_cert, not_before, not_after):
    key = _key()
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(ca_cert.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(not_before).not_valid_after(not_after)
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def ensure_certificates(cert_dir):
    """Creates the CAs and server certificates in cert_dir unless they are all there."""
    os.makedirs(cert_dir, exist_ok=True)
    names = ["ca.pem", "server.pem", "server.key", "foreign-ca.pem", "foreign.pem",
             "foreign.key", "expired.pem", "expired.key"]
    if all(os.path.exists(os.path.join(cert_dir, n)) for n in names):
        return
    pem = lambda c: c.public_bytes(serialization.Encoding.PEM)
    now = datetime.datetime.utcnow()
    ca_key, ca = _make_ca("Test CA")
    fca_key, fca = _make_ca("Foreign Test CA")
    good_key, good = _make_leaf(ca_key, ca, now - datetime.timedelta(days=1),
                                now + datetime.timedelta(days=3650))
    for_key, foreign = _make_leaf(fca_key, fca, now - datetime.timedelta(days=1),
                                  now + datetime.timedelta(days=3650))
    exp_key, expired = _make_leaf(ca_key, ca, now - datetime.timedelta(days=730),
                                  now - datetime.timedelta(days=365))
    out = {
        "server.pem": pem(good), "server.key": _key_pem(good_key),
        "foreign-ca.pem": pem(fca), "foreign.pem": pem(foreign), "foreign.key": _key_pem(for_key),
        "expired.pem": pem(expired), "expired.key": _key_pem(exp_key),
        "ca.pem": pem(ca),  # last: its presence marks a complete set for other processes
    }
    for name, data in out.items():
        _write(os.path.join(cert_dir, name), data)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TestHTTPS/1.0"
    disable_nagle_algorithm = True  # headers and body go out as separate writes

    def log_message(self, fmt, *args):  # quiet: paths are logged by _log
        pass

    def _log(self, path):
        sys.stderr.write(path + "\n")
        sys.stderr.flush()
        if self.server.log_file:
            with self.server.log_lock, open(self.server.log_file, "a") as f:
                f.write(path + "\n")

    def _faults(self):
        if not self.server.faults_file:
            return {}
        try:
            with open(self.server.faults_file, "rb") as f:
                value = json.loads(f.read() or b"{}")
            return value if isinstance(value, dict) else {}
        except (OSError, ValueError):
            return {}

    def _send_simple(self, status, body, head_only, length=None):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        if not head_only:
            self.wfile.write(body)

    def _file_bytes(self, path):
        rel = urllib.parse.unquote(path).lstrip("/")
        root = os.path.realpath(self.server.root)
        full = os.path.realpath(os.path.join(root, rel))
        if not (full == root or full.startswith(root + os.sep)) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def _handle(self, head_only):
        path = urllib.parse.urlsplit(self.path).path
        self._log(path)
        fault = self._faults().get(path)
        try:
            if isinstance(fault, dict) and "hold" in fault:
                while not os.path.exists(fault["hold"]):
                    time.sleep(0.02)
                fault = None
            if isinstance(fault, dict) and "status" in fault:
                self._send_simple(int(fault["status"]), b"fault\n", head_only)
                return
            if isinstance(fault, dict) and "body" in fault:
                self._send_simple(200, str(fault["body"]).encode(), head_only)
                return
            if isinstance(fault, dict) and fault.get("endless"):
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                if head_only:
                    return
                chunk = b"{" * 65536
                frame = b"%x\r\n" % len(chunk) + chunk + b"\r\n"
                while True:
                    self.wfile.write(frame)
            data = self._file_bytes(path)
            if data is None:
                self._send_simple(404, b"not found\n", head_only)
                return
            if isinstance(fault, dict) and "drip" in fault:
                delay = float(fault["drip"])
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if head_only:
                    return
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(delay)
                return
            if isinstance(fault, dict) and "length" in fault:
                self._send_simple(200, data, head_only, length=int(fault["length"]))
                self.close_connection = True
                return
            self._send_simple(200, data, head_only)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def do_GET(self):
        self._handle(False)

    def do_HEAD(self):
        self._handle(True)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):  # clients hang up on purpose
        pass


def main():
    p = argparse.ArgumentParser(description="HTTPS file server with faults, for tests")
    p.add_argument("--root", required=True)
    p.add_argument("--cert-dir", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--faults")
    p.add_argument("--log")
    p.add_argument("--cert", choices=["good", "foreign", "expired"], default="good")
    a = p.parse_args()

    ensure_certificates(a.cert_dir)
    base = {"good": "server", "foreign": "foreign", "expired": "expired"}[a.cert]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(a.cert_dir, base + ".pem"),
                        os.path.join(a.cert_dir, base + ".key"))

    server = Server(("127.0.0.1", a.port), Handler)
    server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                   do_handshake_on_connect=False)
    server.root = a.root
    server.faults_file = a.faults
    server.log_file = a.log
    server.log_lock = threading.Lock()

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    _write(a.port_file, str(server.server_address[1]).encode())
    server.serve_forever(poll_interval=0.1)


if __name__ == "__main__":
    main()
