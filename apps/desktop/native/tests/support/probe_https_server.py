#!/usr/bin/env python3
"""A stand-in for a service server's health endpoint, for the reachability probe's tests.

  probe_https_server.py --port P --ready FILE (--status N --cert PEM --key PEM | --silent)

--status: HTTPS on 127.0.0.1:P; every GET answers status N with an empty body.
--silent: accepts TCP connections on 127.0.0.1:P and never sends a byte.
FILE is written once the socket listens.
"""

import argparse
import http.server
import socket
import ssl
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--status", type=int)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()

    if args.silent:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", args.port))
        listener.listen(8)
        open(args.ready, "w").close()
        held = []
        while True:
            conn, _ = listener.accept()
            held.append(conn)

    status = args.status

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            self.send_response(status)
            if status != 204:
                self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()

        def log_message(self, *_):
            pass

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

    class Server(http.server.ThreadingHTTPServer):
        allow_reuse_address = True

        def get_request(self):
            conn, addr = self.socket.accept()
            return context.wrap_socket(conn, server_side=True, do_handshake_on_connect=False), addr

        def finish_request(self, request, client_address):
            try:
                request.do_handshake()
            except (ssl.SSLError, OSError):
                return
            super().finish_request(request, client_address)

    server = Server(("127.0.0.1", args.port), Handler)
    open(args.ready, "w").close()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
