#!/usr/bin/python3
"""The test component feed: serves a folder over HTTPS (or plain HTTP) with byte ranges, and
plays a misbehaving download host on request. Python standard library and `openssl` only.

    feed_server.py --root DIR [--prefix /PATH] [--cert-dir DIR --name HOST ...] [--port N]
                   [--address 127.0.0.N]
                   [--until-stdin-closes]

Prints one JSON line {"port", "control_port", "ca_file"} once it listens. Without --cert-dir
it speaks plain HTTP (the loopback feed of the development channel). With --cert-dir it answers
over TLS with the certificate found there, or makes a throw-away CA there (test_ca.py) naming
every --name. Files are served as <prefix>/<name>.

Control (plain HTTP on 127.0.0.1:<control_port>, POST a JSON body to /control/<verb>):
  fault     {"path", "mode", "after"?, "times"?, "extra"?, "rate"?}   adds a failure switch
  clear     removes every switch
  requests  {"requests": [{"path", "range", "status"}]}
  forget    empties the request log
  release   lets every held download go on
Modes: cut (close after `after` body bytes), full (200 instead of 206), bad_range (a
Content-Range for another offset), oversized (`extra` bytes beyond the file), drip (`rate`
bytes every 0.1 s), 404, redirect (302), stall (`after` bytes, then silence), hold (`after`
bytes, then the rest once released), endless (a body that never ends). `times` counts down and
removes the switch (absent: forever).
"""

import argparse
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ca  # noqa: E402

LOCK = threading.Lock()
FAULTS = []
REQUESTS = []
STOPPING = threading.Event()
RELEASED = threading.Event()


def take_fault(path):
    with LOCK:
        for fault in FAULTS:
            if fault.get("path") in (path, "*"):
                if "times" in fault:
                    fault["times"] -= 1
                    if fault["times"] <= 0:
                        FAULTS.remove(fault)
                return dict(fault)
    return None


class Quiet:
    def log_message(self, *args):
        pass


class FeedHandler(Quiet, http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    prefix = ""

    def _record(self, status):
        with LOCK:
            REQUESTS.append({"path": self.path[len(self.prefix) + 1:], "range": self.headers.get("Range"),
                             "status": status})

    def _send(self, status, headers, body=b""):
        self._record(status)
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_GET(self):
        if not self.path.startswith(self.prefix + "/"):
            return self._send(404, [("Content-Length", "0")])
        name = self.path[len(self.prefix) + 1:]
        fault = take_fault(name)
        mode = fault["mode"] if fault else None
        if mode == "404":
            return self._send(404, [("Content-Length", "0")])
        if mode == "redirect":
            return self._send(302, [("Location", "https://elsewhere.invalid/" + name),
                                    ("Content-Length", "0")])
        path = os.path.join(self.root, name)
        if "/" in name or name.startswith(".") or not os.path.isfile(path):
            return self._send(404, [("Content-Length", "0")])
        if mode == "endless":
            self._record(200)
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            block = b"x" * 65536
            try:
                while not STOPPING.is_set():
                    self.wfile.write(block)
            except OSError:
                pass
            self.close_connection = True
            return
        # The file is streamed from the disk, never read whole: a fixture that spent seconds
        # copying a large archive into memory would be what a download benchmark measures.
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            start = 0
            ranged = self.headers.get("Range")
            status = 200
            if ranged and ranged.startswith("bytes=") and ranged.endswith("-") and mode != "full":
                start = int(ranged[6:-1])
                status = 206
            length = max(0, size - start)
            extra = int(fault.get("extra", 4096)) if mode == "oversized" else 0
            headers = [("Content-Length", str(length + extra)),
                       ("Content-Type", "application/octet-stream")]
            if status == 206:
                first = start + 1 if mode == "bad_range" else start
                headers.append(("Content-Range", "bytes %d-%d/%d" % (first, size - 1, size)))
            self._record(status)
            self.send_response(status)
            for header in headers:
                self.send_header(*header)
            self.end_headers()
            try:
                if mode in ("cut", "stall"):
                    self._send_file(f, start, min(length, int(fault.get("after", 0))))
                    if mode == "stall":
                        STOPPING.wait()
                    self.close_connection = True
                    self.connection.shutdown(2)
                    return
                if mode == "hold":
                    held = min(length, int(fault.get("after", 0)))
                    self._send_file(f, start, held)
                    while not RELEASED.wait(0.1):
                        if STOPPING.is_set():
                            return
                    self._send_file(f, start + held, length - held)
                    return
                if mode == "drip":
                    rate = int(fault.get("rate", 1024))
                    f.seek(start)
                    while not STOPPING.is_set():
                        piece = f.read(rate)
                        if not piece:
                            return
                        self.wfile.write(piece)
                        time.sleep(0.1)
                    return
                self._send_file(f, start, length)
                if extra:
                    self.wfile.write(b"\0" * extra)
            except OSError:
                self.close_connection = True

    def _send_file(self, f, start, count):
        """Sends `count` bytes of `f` from `start`: by sendfile(2) over plain HTTP, in large
        pieces over TLS."""
        if count <= 0:
            return
        if not isinstance(self.connection, ssl.SSLSocket):
            self.connection.sendfile(f, start, count)
            return
        f.seek(start)
        while count > 0:
            piece = f.read(min(count, 1 << 20))
            if not piece:
                raise OSError("the file ended early")
            self.connection.sendall(piece)
            count -= len(piece)


class ControlHandler(Quiet, http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length) or b"{}")
        verb = self.path.rsplit("/", 1)[-1]
        with LOCK:
            if verb == "fault":
                if body.get("mode") == "hold":
                    RELEASED.clear()
                FAULTS.append(body)
                answer = {"faults": len(FAULTS)}
            elif verb == "clear":
                FAULTS.clear()
                answer = {"faults": 0}
            elif verb == "requests":
                answer = {"requests": list(REQUESTS)}
            elif verb == "release":
                RELEASED.set()
                answer = {}
            elif verb == "forget":
                REQUESTS.clear()
                answer = {}
            else:
                answer = None
        data = json.dumps(answer).encode()
        self.send_response(200 if answer is not None else 404)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(data)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert-dir")
    parser.add_argument("--name", action="append", default=[])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--address", default="127.0.0.1",
                        help="loopback address of the feed (another where port 443 is taken)")
    parser.add_argument("--prefix", default="")
    parser.add_argument("--until-stdin-closes", action="store_true")
    options = parser.parse_args()

    FeedHandler.root = options.root
    FeedHandler.prefix = options.prefix.rstrip("/")
    feed = Server((options.address, options.port), FeedHandler)
    ca_file = ""
    if options.cert_dir:
        made = [os.path.join(options.cert_dir, n) for n in
                (test_ca.CA_FILE, test_ca.CERT_FILE, test_ca.KEY_FILE)]
        if all(os.path.exists(p) for p in made):
            ca_file, cert, key = made  # the private network's own, trusted inside it
        else:
            ca_file, cert, key = test_ca.make_test_ca(options.cert_dir,
                                                      options.name + ["localhost", "127.0.0.1"])
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        feed.socket = context.wrap_socket(feed.socket, server_side=True)
    control = Server(("127.0.0.1", 0), ControlHandler)
    for server in (feed, control):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": feed.server_address[1], "control_port": control.server_address[1],
                      "ca_file": ca_file}), flush=True)
    try:
        if options.until_stdin_closes:
            sys.stdin.read()
        else:
            threading.Event().wait()
    except KeyboardInterrupt:
        pass
    STOPPING.set()
    os._exit(0)


if __name__ == "__main__":
    main()
