#!/usr/bin/env python3
"""A local RFC 3161 time-stamping service for TESTE builds: answers each
POSTed TimeStampReq with OpenSSL's `ts -reply` and the throw-away authority
of scripts/windows/test-signing.sh. Listens on 127.0.0.1 at a free port and
prints "port N" once it does.

    python3 scripts/windows/timestamp-server.py SIGNING_DIR
"""
import http.server
import os
import subprocess
import sys
import tempfile

folder = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        if not 0 < length <= 65536:
            self.send_error(400, "no time-stamp request")
            return
        query = self.rfile.read(length)
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "query.tsq")
            with open(path, "wb") as f:
                f.write(query)
            answer = subprocess.run(
                ["openssl", "ts", "-reply", "-config", os.path.join(folder, "tsa.cnf"),
                 "-queryfile", path, "-out", os.path.join(work, "reply.tsr")],
                capture_output=True)
            if answer.returncode != 0:
                sys.stderr.write(answer.stderr.decode(errors="replace"))
                self.send_error(500, "openssl ts failed")
                return
            with open(os.path.join(work, "reply.tsr"), "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("port", server.server_address[1], flush=True)
server.serve_forever()
