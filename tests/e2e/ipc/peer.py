"""Independent HTTP/1.1 peer for the IPC tests (Python's http.client).

  peer.py socket PATH fixed|chunked   request over a unix socket, reply as JSON
  peer.py plugin PROGRAM fixed|chunked  request into a child's stdin, reply from its stdout
  peer.py parse                        parse raw reply bytes from stdin
  peer.py stale PATH                   leave a socket file behind at PATH
"""
import http.client
import io
import json
import socket
import subprocess
import sys

HEADERS = {"x-request-id": "py-tx-1", "PROCESSID": "99", "Content-MD5": "abc"}


def chunks():
    yield b"hello "
    yield b"chunked "
    yield b"python"


def send(conn, mode):
    if mode == "fixed":
        conn.request("POST", "/echo?q=1", body=b"hello from python", headers=HEADERS)
    else:
        conn.request("POST", "/echo", body=chunks(), headers=HEADERS)


def dump(resp):
    body = resp.read()
    print(json.dumps({
        "status": resp.status,
        "reason": resp.reason,
        "version": resp.version,
        "headers": resp.getheaders(),
        "body": body.decode("latin-1"),
    }))


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost")
        self.unix_path = path

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.unix_path)
        self.sock = s


class PipeSocket:
    """A socket stand-in: sends go to the child's stdin, replies come from its stdout."""

    def __init__(self, proc):
        self.proc = proc

    def sendall(self, data):
        self.proc.stdin.write(data)

    def makefile(self, mode, *args, **kwargs):
        self.proc.stdin.close()
        return self.proc.stdout

    def close(self):
        pass


class FakeSocket:
    def __init__(self, data):
        self.f = io.BytesIO(data)

    def makefile(self, mode, *args, **kwargs):
        return self.f


def main():
    what = sys.argv[1]
    if what == "socket":
        conn = UnixConnection(sys.argv[2])
        send(conn, sys.argv[3])
        dump(conn.getresponse())
    elif what == "plugin":
        proc = subprocess.Popen([sys.argv[2]], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        conn = http.client.HTTPConnection("localhost")
        conn.sock = PipeSocket(proc)
        send(conn, sys.argv[3])
        dump(conn.getresponse())
        sys.exit(proc.wait())
    elif what == "parse":
        resp = http.client.HTTPResponse(FakeSocket(sys.stdin.buffer.read()))
        resp.begin()
        dump(resp)
    elif what == "stale":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(sys.argv[2])
        # exit without unlinking: the file stays behind


if __name__ == "__main__":
    main()
