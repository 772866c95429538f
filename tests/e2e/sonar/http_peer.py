#!/usr/bin/env python3
"""Drives sonar-version-probe with a request written by http.client and reads
its reply with http.client, as an independent HTTP/1.1 peer.

usage: http_peer.py <probe> <cfg> <cwd> <request id>
Prints one JSON object: status, headers, body."""
import http.client
import io
import json
import subprocess
import sys


class PipeSocket:
    """Collects what http.client sends, and serves the reply back."""

    def __init__(self, data=b""):
        self.sent = bytearray()
        self.data = data

    def sendall(self, b):
        self.sent += b

    def makefile(self, mode):
        return io.BytesIO(self.data)


probe, cfg, cwd, rid = sys.argv[1:5]
conn = http.client.HTTPConnection("localhost")
out = PipeSocket()
conn.sock = out
conn.request("POST", "/version", body=b"",
             headers={"X-Request-Id": rid, "Product-Type": "Velmora", "User-Agent": "Hostwarden"})
proc = subprocess.run([probe, cfg, "probe.log", "/tmp/decipher"], input=bytes(out.sent),
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd, timeout=60)
resp = http.client.HTTPResponse(PipeSocket(proc.stdout), method="POST")
resp.begin()
body = resp.read()
print(json.dumps({"status": resp.status, "headers": dict(resp.getheaders()),
                  "body": body.decode(), "exit": proc.returncode}))
