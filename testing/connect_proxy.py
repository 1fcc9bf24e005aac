#!/usr/bin/python3
"""A small HTTP CONNECT proxy that delivers tunnels for chosen host names to one local port.

School origins are real host names under the school domain; the program reaches them through
the standard proxy variable (https_proxy=http://127.0.0.1:<port>), and this proxy sends every
allowed tunnel to the fake school on 127.0.0.1. Every CONNECT target is recorded, so a test can
see that a request really went through the proxy. A target that is not allowed gets 403.
"""

import selectors
import socket
import socketserver
import threading

MAX_HEAD = 8192


class ConnectProxy(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, target_port, allowed, port=0):
        """allowed(host) -> bool decides which CONNECT host names reach target_port."""
        self.target_port = target_port
        self.allowed = allowed
        self.lock = threading.Lock()
        self.targets = []
        super().__init__(("127.0.0.1", port), _TunnelHandler)

    @property
    def port(self):
        return self.server_address[1]

    def record(self, target):
        with self.lock:
            self.targets.append(target)

    def log(self):
        with self.lock:
            return list(self.targets)

    def clear(self):
        with self.lock:
            self.targets.clear()

    def start(self):
        thread = threading.Thread(target=self.serve_forever, args=(0.05,), daemon=True)
        thread.start()
        return thread


class _TunnelHandler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        client.settimeout(10)
        head = b""
        try:
            while b"\r\n\r\n" not in head and len(head) < MAX_HEAD:
                chunk = client.recv(MAX_HEAD - len(head))
                if not chunk:
                    return
                head += chunk
        except OSError:
            return
        words = head.split(b"\r\n", 1)[0].decode("latin-1").split()
        if len(words) < 2 or words[0] != "CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        target = words[1]
        self.server.record(target)
        host, _, port = target.rpartition(":")
        if port != "443" or not self.server.allowed(host.lower()):
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", self.server.target_port), 10)
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with upstream:
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            rest = head.split(b"\r\n\r\n", 1)[1]
            if rest:
                upstream.sendall(rest)
            _pump(client, upstream)


def _pump(a, b):
    """Copies both ways until either side closes; then both are closed."""
    a.settimeout(None)
    b.settimeout(None)
    peer = {a: b, b: a}
    with selectors.DefaultSelector() as sel:
        sel.register(a, selectors.EVENT_READ)
        sel.register(b, selectors.EVENT_READ)
        while True:
            for key, _ in sel.select():
                try:
                    data = key.fileobj.recv(65536)
                    if not data:
                        return
                    peer[key.fileobj].sendall(data)
                except OSError:
                    return
