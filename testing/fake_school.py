#!/usr/bin/python3
"""A fake school server for tests: the school's HTTPS JSON interface, its sign-in page and the
central origin's school lookup, with switches for every failure the desktop must handle.

See testing/README.md for the endpoints, the control interface and examples. Run it as

    python3 testing/fake_school.py --cert-dir DIR --school-domain D --central-origin O [--proxy]

It prints one JSON line {"school_port", "control_port", "proxy_port", "ca_file"} once it
serves, and runs until it receives SIGTERM (or, with --until-stdin-closes, until its standard
input closes).
"""

import argparse
import base64
import copy
import hashlib
import http.server
import json
import os
import re
import secrets
import signal
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import connect_proxy  # noqa: E402
import test_ca  # noqa: E402

SESSION_COOKIE = "__Host-qx-desktop"
SESSION_PROTOCOL = "desktop-account-v2"
AUTHORIZE = "/desktop/authorize"
EXCHANGE = "/api/v1/auth/desktop/exchange/"
CLAIM = "/api/v1/auth/desktop/session/claim/"
RESTORE = "/api/v1/auth/desktop/session/restore/"
LOGOUT = "/api/v1/auth/desktop/session/logout/"
OFFLINE_CONNECT = "/api/v1/desktop/offline/connect/"
FIND_SCHOOL = "/api/v1/auth/desktop/find-school/"
LINK = "/desktop/link"
# The desktop's reserved school routes, linked from every school page so that a person can walk
# each flow by hand (testing/demo).
SCHOOL_ROUTES = ["lock", "switch", "disconnected", "setup-staff", "local-settings",
                 "prepare-personal", "continue-offline", "pause-setup", "updates"]
# Events the desktop dispatches in a school page; the page lists those it received.
DESKTOP_EVENTS = ["desktop-setup-cancel-unavailable", "desktop-setup-ready",
                  "desktop-setup-paused"]
REDIRECT_URI = re.compile(r"http://127\.0\.0\.1:[0-9]{1,5}/desktop/callback")
TOKEN = re.compile(r"[A-Za-z0-9_-]{43}")
MAX_BODY = 1 << 20

DEFAULT_ACCOUNT = {
    "environment": "production",
    "school": "5b0f6a8e-3f1c-4a63-9a8e-2c1d7e4b9f10",
    "account": "0c8d2b7e-91f4-4e0a-b5d3-6a7f1e2c9d48",
    "display": "Ada Okafor",
    "school_name": "Oakridge Academy",
    "role": "teacher",
    "logo": "",
}
DEFAULT_WORKSPACES = ["7d1e4c2a-5b3f-4e8d-9a6c-0f2b1d3e5a7c"]


def default_config(school_domain, central_origin):
    return {
        "school_domain": school_domain,
        "central_origin": central_origin,
        # The account every sign-in, claim and restore describes.
        "account": dict(DEFAULT_ACCOUNT),
        "workspaces": list(DEFAULT_WORKSPACES),
        "offline_approved": True,
        "can_prepare_offline": True,
        "school_id": 12,
        # find-school: portal host name -> school origin; anything else is unknown (404).
        "schools": {},
        # The school a sign-in started at the central origin is approved for.
        "central_approves": "https://oakridge." + school_domain,
        # The authorize page: "approve" redirects to the loopback callback, "wrong_state"
        # redirects with another state, "deny" shows a page and never redirects.
        "authorize": "approve",
        # Members merged into the exchange reply's data; a null value removes the member.
        "exchange_fields": {},
        # The claim's Set-Cookie: "session", "none", "short" (42 characters) or
        # "after_other" (another cookie first).
        "claim_cookie": "session",
        # Extra seconds before every answer (the fake's own latency).
        "latency": 0.0,
    }


class SchoolState:
    """Everything the fake remembers; every access holds the lock."""

    def __init__(self, school_domain, central_origin):
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.initial = default_config(school_domain, central_origin)
        self.reset()

    def reset(self):
        with self.lock:
            self.config = copy.deepcopy(self.initial)
            self.overrides = []
            self.requests = []
            self.codes = {}
            self.tickets = {}
            self.sessions = {}

    # Origins ---------------------------------------------------------------------------
    def is_known_origin(self, origin):
        domain = re.escape(self.config["school_domain"])
        return origin == self.config["central_origin"] or re.fullmatch(
            r"https://[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\." + domain, origin) is not None

    def is_served_host(self, host):
        return self.is_known_origin("https://" + host)


class SchoolHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeSchool/1"

    def log_message(self, fmt, *args):  # quiet: tests read the request log instead
        pass

    @property
    def state(self):
        return self.server.state

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    def do_PUT(self):
        self._serve("PUT")

    # Plumbing --------------------------------------------------------------------------
    def _serve(self, method):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(min(length, MAX_BODY)) if length else b""
        host = (self.headers.get("Host") or "").lower()
        if host.endswith(":443"):
            host = host[:-4]
        origin = "https://" + host
        record = {
            "time": time.time(),
            "method": method,
            "host": host,
            "path": url.path,
            "query": url.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        with self.state.lock:
            self.state.requests.append(record)
            override = self._take_override(method, host, url.path)
            latency = self.state.config["latency"]
            known = self.state.is_known_origin(origin)
        if latency:
            time.sleep(latency)
        if not known:
            return self._reply(421, {"error": "This server does not serve " + host + "."})
        if override is not None and self._apply_override(override):
            return
        route = {
            ("GET", AUTHORIZE): self._authorize,
            ("POST", EXCHANGE): self._exchange,
            ("POST", CLAIM): self._claim,
            ("POST", RESTORE): self._restore,
            ("POST", LOGOUT): self._logout,
            ("POST", OFFLINE_CONNECT): self._offline_connect,
            ("POST", FIND_SCHOOL): self._find_school,
        }.get((method, url.path))
        if route is not None:
            return route(origin, url, body)
        if method == "GET" and url.path.startswith("/desktop/"):
            return self._page(url.path)
        return self._reply(404, {"error": "Not found."})

    def _take_override(self, method, host, path):
        for item in self.state.overrides:
            if item.get("path") != path:
                continue
            if item.get("method") not in (None, method) or item.get("host") not in (None, host):
                continue
            if item.get("times") is not None:
                item["times"] -= 1
                if item["times"] <= 0:
                    self.state.overrides.remove(item)
            return item
        return None

    def _apply_override(self, item):
        """Answers as the override says; False lets the normal handler answer after a delay."""
        if item.get("delay"):
            time.sleep(float(item["delay"]))
        if item.get("hang"):
            self.state.stopping.wait(600)
            self.close_connection = True
            return True
        if "status" not in item:
            return False
        if "json" in item:
            body = json.dumps(item["json"]).encode()
            ctype = "application/json"
        else:
            body = item.get("body", "").encode()
            ctype = item.get("content_type", "text/plain")
        extra = item.get("headers", [])
        if isinstance(extra, dict):
            extra = list(extra.items())
        headers = [("Content-Type", ctype)] + [tuple(h) for h in extra]
        if item.get("stall_body"):
            # Headers and half the body, then silence: the reply exists but never completes.
            self.send_response(int(item["status"]))
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.state.stopping.wait(600)
            self.close_connection = True
            return True
        self._send(int(item["status"]), body, headers)
        return True

    def _send(self, status, body, headers):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _reply(self, status, value, headers=()):
        body = json.dumps(value).encode()
        self._send(status, body, [("Content-Type", "application/json")] + list(headers))

    def _json_body(self, body):
        try:
            value = json.loads(body or b"null")
        except ValueError:
            return None
        return value if isinstance(value, dict) else None

    def _session_token(self):
        for part in (self.headers.get("Cookie") or "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == SESSION_COOKIE:
                return value
        return None

    def _live_session(self, origin):
        token = self._session_token()
        with self.state.lock:
            session = self.state.sessions.get(token)
        return token if session is not None and session["origin"] == origin else None

    def _account_reply(self):
        with self.state.lock:
            cfg = self.state.config
            # The workspace claims belong to the account's description; the offline flags
            # sit beside it.
            account = dict(cfg["account"], workspaces=list(cfg["workspaces"]))
            return {"data": {
                "desktop_account": account,
                "offline_approved": cfg["offline_approved"],
                "can_prepare_offline": cfg["can_prepare_offline"],
            }}

    # Endpoints -------------------------------------------------------------------------
    def _authorize(self, origin, url, _body):
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        challenge = query.get("challenge", "")
        redirect_uri = query.get("redirect_uri", "")
        state = query.get("state", "")
        if (not TOKEN.fullmatch(challenge) or not state or query.get("intent") != "login"
                or "name" not in query or not REDIRECT_URI.fullmatch(redirect_uri)):
            return self._page_reply(400, "This sign-in request is not valid.")
        code = secrets.token_urlsafe(32)
        with self.state.lock:
            mode = self.state.config["authorize"]
            self.state.codes[code] = {"challenge": challenge, "redirect_uri": redirect_uri,
                                      "origin": origin}
        if mode == "deny":
            return self._page_reply(200, "Sign-in was declined.")
        if mode == "wrong_state":
            state = secrets.token_urlsafe(32)
        location = redirect_uri + "?" + urllib.parse.urlencode({"code": code, "state": state})
        self._send(302, b"", [("Location", location), ("Cache-Control", "no-store")])

    def _exchange(self, origin, _url, body):
        request = self._json_body(body)
        if request is None:
            return self._reply(400, {"error": "Body must be a JSON object."})
        with self.state.lock:
            grant = self.state.codes.pop(request.get("code"), None)
        verifier = request.get("verifier")
        if (grant is None or grant["origin"] != origin
                or request.get("redirect_uri") != grant["redirect_uri"]
                or request.get("session_protocol") != SESSION_PROTOCOL
                or not isinstance(verifier, str)
                or _s256(verifier) != grant["challenge"]):
            return self._reply(400, {"error": "The approval could not be verified."})
        ticket = secrets.token_urlsafe(32)
        with self.state.lock:
            cfg = self.state.config
            approved = cfg["central_approves"] if origin == cfg["central_origin"] else origin
            self.state.tickets[ticket] = approved
            data = {"intent": "login", "school_id": cfg["school_id"], "origin": approved,
                    "ticket": ticket}
            for key, value in cfg["exchange_fields"].items():
                if value is None:
                    data.pop(key, None)
                else:
                    data[key] = value
        self._reply(200, {"data": data})

    def _claim(self, origin, _url, body):
        request = self._json_body(body)
        with self.state.lock:
            approved = self.state.tickets.pop((request or {}).get("ticket"), None)
        if approved != origin:
            return self._reply(403, {"error": "This approval cannot be claimed here."})
        token = secrets.token_urlsafe(32)
        with self.state.lock:
            self.state.sessions[token] = {"origin": origin}
            mode = self.state.config["claim_cookie"]
        attributes = "; Path=/; Secure; HttpOnly; SameSite=Strict"
        cookies = []
        if mode == "after_other":
            cookies.append("csrftoken=abc; Path=/")
        if mode in ("session", "after_other"):
            cookies.append(SESSION_COOKIE + "=" + token + attributes)
        elif mode == "short":
            cookies.append(SESSION_COOKIE + "=" + token[:42] + attributes)
        self._reply(200, self._account_reply(), [("Set-Cookie", c) for c in cookies])

    def _restore(self, origin, _url, _body):
        if self._live_session(origin) is None:
            return self._reply(401, {"error": "Session withdrawn."})
        self._reply(200, self._account_reply())

    def _logout(self, origin, _url, _body):
        token = self._live_session(origin)
        if token is None:
            return self._reply(401, {"error": "Session withdrawn."})
        with self.state.lock:
            self.state.sessions.pop(token, None)
        self._reply(200, {"data": {}})

    def _offline_connect(self, origin, _url, body):
        if self._live_session(origin) is None:
            return self._reply(401, {"error": "Session withdrawn."})
        request = self._json_body(body) or {}
        with self.state.lock:
            cfg = self.state.config
            workspace = request.get("workspace") or cfg["workspaces"][0]
            reply = {"account": cfg["account"]["account"], "school": cfg["account"]["school"],
                     "workspace": workspace, "worker": "worker-" + secrets.token_urlsafe(24)}
        self._reply(200, {"data": reply})

    def _find_school(self, origin, _url, body):
        request = self._json_body(body) or {}
        with self.state.lock:
            central = self.state.config["central_origin"]
            found = self.state.config["schools"].get(request.get("domain"))
        if origin != central or not isinstance(found, str):
            return self._reply(404, {"error": "No school uses this address."})
        self._reply(200, {"data": {"origin": found}})

    def _page(self, path):
        with self.state.lock:
            name = self.state.config["account"]["school_name"]
        self._page_reply(200, name + " " + path, school_links())

    def _page_reply(self, status, text, extra=""):
        page = ("<!doctype html><html><head><meta charset=utf-8><title>" + text +
                "</title></head><body><h1>" + text + "</h1>" + extra + "</body></html>")
        self._send(status, page.encode(), [("Content-Type", "text/html; charset=utf-8")])


def school_links():
    """The school page's links to the desktop's routes, and the desktop events it received
    (in `window.desktopEvents` and on the page)."""
    links = "".join('<li><a id="route-%s" href="/desktop/%s">%s</a></li>' % (r, r, r)
                    for r in SCHOOL_ROUTES)
    script = ("<script>window.desktopEvents = [];" + json.dumps(DESKTOP_EVENTS) +
              ".forEach(function (name) { window.addEventListener(name, function () {"
              " window.desktopEvents.push(name);"
              " document.getElementById('events').textContent = window.desktopEvents.join(', ');"
              " }); });</script>")
    return ('<nav><ul id="routes">' + links + '</ul></nav><p>Desktop events: '
            '<span id="events"></span></p>' + script)


def _s256(verifier):
    digest = hashlib.sha256(verifier.encode("ascii", "replace")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


class SchoolServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, state, cert_file, key_file, port=0):
        self.state = state
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.minimum_version = ssl.TLSVersion.TLSv1_2
        self.tls.load_cert_chain(cert_file, key_file)
        super().__init__(("127.0.0.1", port), SchoolHandler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a silent client cannot
        # hold the accepting loop.
        request.settimeout(30)
        try:
            tls = self.tls.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        with tls:
            tls.settimeout(None)
            super().finish_request(tls, client_address)


class ControlHandler(http.server.BaseHTTPRequestHandler):
    """Plain HTTP on 127.0.0.1: POST JSON to /control/<verb>; every answer is JSON."""

    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.do_POST()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        try:
            request = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            return self._answer(400, {"error": "Body must be JSON."})
        verb = self.path.split("?", 1)[0]
        fixture = self.server.fixture
        state = fixture.state
        with state.lock:
            if verb == "/control/config":
                state.config.update(request)
                answer = state.config
            elif verb == "/control/override":
                state.overrides.append(request)
                answer = {"overrides": len(state.overrides)}
            elif verb == "/control/requests":
                answer = {"requests": list(state.requests)}
            elif verb == "/control/session":
                token = request.get("token") or secrets.token_urlsafe(32)
                state.sessions[token] = {"origin": request["origin"]}
                answer = {"token": token}
            elif verb == "/control/code":
                code = secrets.token_urlsafe(32)
                state.codes[code] = {"origin": request["origin"],
                                     "challenge": request["challenge"],
                                     "redirect_uri": request["redirect_uri"]}
                answer = {"code": code}
            elif verb == "/control/ticket":
                ticket = secrets.token_urlsafe(32)
                state.tickets[ticket] = request["origin"]
                answer = {"ticket": ticket}
            elif verb == "/control/sessions":
                answer = {"sessions": state.sessions}
            elif verb == "/control/proxy-log":
                answer = {"targets": fixture.proxy.log() if fixture.proxy else []}
            elif verb == "/control/reset":
                answer = None
            else:
                return self._answer(404, {"error": "Unknown control verb."})
            answer = json.loads(json.dumps(answer))
        if verb == "/control/reset":
            state.reset()
            if fixture.proxy:
                fixture.proxy.clear()
            answer = {}
        self._answer(200, answer)

    def _answer(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class FakeSchool:
    """The school server, its control server and optionally the CONNECT proxy, in threads."""

    def __init__(self, cert_dir, school_domain, central_origin, proxy=False, school_port=0):
        ca, cert, key = (os.path.join(cert_dir, n)
                         for n in (test_ca.CA_FILE, test_ca.CERT_FILE, test_ca.KEY_FILE))
        central_host = urllib.parse.urlsplit(central_origin).hostname
        if not all(os.path.exists(p) for p in (ca, cert, key)):
            test_ca.make_test_ca(cert_dir, ["*." + school_domain, central_host, "localhost"])
        self.ca_file = ca
        self.state = SchoolState(school_domain, central_origin)
        self.school = SchoolServer(self.state, cert, key, school_port)
        self.control = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ControlHandler)
        self.control.daemon_threads = True
        self.control.fixture = self
        self.proxy = None
        if proxy:
            self.proxy = connect_proxy.ConnectProxy(self.school.server_address[1],
                                                    self.state.is_served_host)

    def start(self):
        for server in (self.school, self.control, self.proxy):
            if server is not None:
                threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
        return self

    def stop(self):
        self.state.stopping.set()
        for server in (self.school, self.control, self.proxy):
            if server is not None:
                server.shutdown()
                server.server_close()

    def ports(self):
        return {
            "school_port": self.school.server_address[1],
            "control_port": self.control.server_address[1],
            "proxy_port": self.proxy.port if self.proxy else None,
            "ca_file": self.ca_file,
        }


def main(argv):
    parser = argparse.ArgumentParser(description="Fake school server for tests.")
    parser.add_argument("--cert-dir", required=True,
                        help="folder with (or to receive) ca.pem, server.pem, server.key")
    parser.add_argument("--school-domain", required=True)
    parser.add_argument("--central-origin", required=True)
    parser.add_argument("--proxy", action="store_true", help="also run the CONNECT proxy")
    parser.add_argument("--school-port", type=int, default=0,
                        help="port of the school server (443 inside a private network)")
    parser.add_argument("--until-stdin-closes", action="store_true",
                        help="also stop when standard input reaches its end")
    args = parser.parse_args(argv[1:])
    fixture = FakeSchool(args.cert_dir, args.school_domain, args.central_origin,
                         args.proxy, args.school_port).start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())

    def watch_stdin():
        sys.stdin.buffer.read()
        done.set()

    if args.until_stdin_closes:
        threading.Thread(target=watch_stdin, daemon=True).start()
    print(json.dumps(fixture.ports()), flush=True)
    done.wait()
    fixture.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
