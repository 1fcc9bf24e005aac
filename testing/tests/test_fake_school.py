"""The fake school, the CONNECT proxy and the test browser launcher, exercised as real peers:
every request goes through the proxy over TLS that trusts only the generated test CA."""

import base64
import hashlib
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.dirname(HERE)
sys.path.insert(0, TESTING)

import fake_school  # noqa: E402

DOMAIN = "school.example.test"
CENTRAL = "https://app.example.test"
SCHOOL = "https://oakridge." + DOMAIN


def s256(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()


class FakeSchoolCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.fixture = fake_school.FakeSchool(cls.dir.name, DOMAIN, CENTRAL, proxy=True).start()
        cls.ports = cls.fixture.ports()
        cls.tls = ssl.create_default_context(cafile=cls.ports["ca_file"])

    @classmethod
    def tearDownClass(cls):
        cls.fixture.stop()
        cls.dir.cleanup()

    def setUp(self):
        self.control("reset")

    # Helpers ---------------------------------------------------------------------------
    def control(self, verb, value=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.ports["control_port"], timeout=10)
        conn.request("POST", "/control/" + verb, json.dumps(value or {}))
        reply = conn.getresponse()
        self.assertEqual(reply.status, 200)
        answer = json.loads(reply.read())
        conn.close()
        return answer

    def request(self, origin, method, path, body=None, headers=None, timeout=10):
        host = urllib.parse.urlsplit(origin).hostname
        conn = http.client.HTTPSConnection("127.0.0.1", self.ports["proxy_port"],
                                           context=self.tls, timeout=timeout)
        conn.set_tunnel(host, 443)
        data = None if body is None else json.dumps(body)
        conn.request(method, path, data, headers or {})
        reply = conn.getresponse()
        text = reply.read()
        conn.close()
        return reply, text

    def post(self, origin, path, body, token=None, **kw):
        headers = {"Content-Type": "application/json", "Origin": origin}
        if token:
            headers["Cookie"] = fake_school.SESSION_COOKIE + "=" + token
        return self.request(origin, "POST", path, body, headers, **kw)

    def authorize(self, origin, verifier="v" * 43, state="s" * 43, port=50123):
        query = urllib.parse.urlencode({
            "challenge": s256(verifier), "state": state,
            "redirect_uri": "http://127.0.0.1:%d/desktop/callback" % port,
            "intent": "login", "name": ""})
        reply, _ = self.request(origin, "GET", "/desktop/authorize?" + query)
        return reply

    def sign_in(self, origin=SCHOOL, verifier="v" * 43):
        """authorize -> exchange -> claim; returns (exchange data, claim reply, claim body)."""
        reply = self.authorize(origin, verifier)
        self.assertEqual(reply.status, 302)
        location = urllib.parse.urlsplit(reply.getheader("Location"))
        code = urllib.parse.parse_qs(location.query)["code"][0]
        redirect = location._replace(query="").geturl()
        reply, text = self.post(origin, fake_school.EXCHANGE, {
            "code": code, "redirect_uri": redirect,
            "session_protocol": "desktop-account-v2", "verifier": verifier})
        self.assertEqual(reply.status, 200, text)
        data = json.loads(text)["data"]
        reply, text = self.post(data["origin"], fake_school.CLAIM, {"ticket": data["ticket"]})
        return data, reply, text

    def token_of(self, claim_reply):
        for name, value in claim_reply.getheaders():
            if name.lower() == "set-cookie" and value.startswith("__Host-qx-desktop="):
                return value.split(";", 1)[0].split("=", 1)[1]
        return None


class SignInEndpoints(FakeSchoolCase):
    def test_full_sign_in_issues_a_session_that_restore_logout_and_connect_honour(self):
        data, reply, text = self.sign_in()
        self.assertEqual(reply.status, 200)
        self.assertEqual((data["intent"], data["school_id"], data["origin"]),
                         ("login", 12, SCHOOL))
        token = self.token_of(reply)
        self.assertRegex(token, r"^[A-Za-z0-9_-]{43}$")
        self.assertEqual(json.loads(text)["data"]["desktop_account"]["environment"],
                         "production")
        self.assertEqual(self.post(SCHOOL, fake_school.RESTORE, {}, token)[0].status, 200)
        reply, text = self.post(SCHOOL, fake_school.OFFLINE_CONNECT,
                                {"workspace": "abc"}, token)
        self.assertEqual((reply.status, json.loads(text)["data"]["workspace"]), (200, "abc"))
        self.assertEqual(self.post(SCHOOL, fake_school.LOGOUT, {}, token)[0].status, 200)
        # A session that was logged out is withdrawn everywhere.
        for path in (fake_school.RESTORE, fake_school.OFFLINE_CONNECT, fake_school.LOGOUT):
            self.assertEqual(self.post(SCHOOL, path, {}, token)[0].status, 401, path)

    def test_session_of_one_school_is_refused_by_another(self):
        token = self.control("session", {"origin": SCHOOL})["token"]
        other = "https://elmwood." + DOMAIN
        self.assertEqual(self.post(other, fake_school.RESTORE, {}, token)[0].status, 401)

    def test_exchange_refuses_what_a_real_school_refuses(self):
        cases = {
            "wrong verifier": {"verifier": "w" * 43},
            "wrong redirect": {"redirect_uri": "http://127.0.0.1:1/desktop/callback"},
            "wrong protocol": {"session_protocol": "desktop-account-v1"},
        }
        for name, change in cases.items():
            with self.subTest(name):
                reply = self.authorize(SCHOOL)
                location = urllib.parse.urlsplit(reply.getheader("Location"))
                body = {"code": urllib.parse.parse_qs(location.query)["code"][0],
                        "redirect_uri": location._replace(query="").geturl(),
                        "session_protocol": "desktop-account-v2", "verifier": "v" * 43}
                body.update(change)
                self.assertEqual(self.post(SCHOOL, fake_school.EXCHANGE, body)[0].status, 400)

    def test_code_and_ticket_are_single_use(self):
        data, reply, _ = self.sign_in()
        self.assertEqual(reply.status, 200)
        reply, _ = self.post(SCHOOL, fake_school.CLAIM, {"ticket": data["ticket"]})
        self.assertEqual(reply.status, 403)

    def test_authorize_refuses_a_redirect_away_from_loopback(self):
        query = urllib.parse.urlencode({
            "challenge": s256("v" * 43), "state": "s", "intent": "login", "name": "",
            "redirect_uri": "http://evil.example/desktop/callback"})
        reply, _ = self.request(SCHOOL, "GET", "/desktop/authorize?" + query)
        self.assertEqual(reply.status, 400)

    def test_central_sign_in_is_approved_for_the_configured_school(self):
        data, reply, _ = self.sign_in(CENTRAL)
        self.assertEqual((data["origin"], reply.status), (SCHOOL, 200))

    def test_switches(self):
        cases = [
            ("authorize deny", {"authorize": "deny"}, lambda: self.authorize(SCHOOL).status, 200),
            ("claim without cookie", {"claim_cookie": "none"},
             lambda: self.token_of(self.sign_in()[1]), None),
            ("claim short cookie", {"claim_cookie": "short"},
             lambda: len(self.sign_in()[1].getheader("Set-Cookie").split(";")[0]), 18 + 42),
            ("exchange field removed", {"exchange_fields": {"intent": None}},
             lambda: "intent" in self.sign_in()[0], False),
        ]
        for name, config, probe, expected in cases:
            with self.subTest(name):
                self.control("reset")
                self.control("config", config)
                self.assertEqual(probe(), expected)

    def test_wrong_state_switch_changes_the_state(self):
        self.control("config", {"authorize": "wrong_state"})
        location = self.authorize(SCHOOL, state="s" * 43).getheader("Location")
        state = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)["state"][0]
        self.assertNotEqual(state, "s" * 43)

    def test_find_school(self):
        self.control("config", {"schools": {"portal.example.org": SCHOOL}})
        reply, text = self.post(CENTRAL, fake_school.FIND_SCHOOL, {"domain": "portal.example.org"})
        self.assertEqual((reply.status, json.loads(text)), (200, {"data": {"origin": SCHOOL}}))
        self.assertEqual(self.post(CENTRAL, fake_school.FIND_SCHOOL,
                                   {"domain": "other.example.org"})[0].status, 404)
        # Only the central origin answers the lookup.
        self.assertEqual(self.post(SCHOOL, fake_school.FIND_SCHOOL,
                                   {"domain": "portal.example.org"})[0].status, 404)


class Overrides(FakeSchoolCase):
    def test_canned_reply_is_sent_as_given_and_runs_out(self):
        self.control("override", {"path": fake_school.RESTORE, "status": 302, "times": 1,
                                  "headers": [["Location", SCHOOL + "/elsewhere"]]})
        reply, _ = self.post(SCHOOL, fake_school.RESTORE, {})
        self.assertEqual((reply.status, reply.getheader("Location")), (302, SCHOOL + "/elsewhere"))
        self.assertEqual(self.post(SCHOOL, fake_school.RESTORE, {})[0].status, 401)

    def test_malformed_body(self):
        self.control("override", {"path": fake_school.CLAIM, "status": 200, "body": "{not json"})
        self.assertEqual(self.post(SCHOOL, fake_school.CLAIM, {})[1], b"{not json")

    def test_hang_never_answers(self):
        self.control("override", {"path": fake_school.RESTORE, "hang": True})
        started = time.monotonic()
        with self.assertRaises((socket.timeout, TimeoutError)):
            self.post(SCHOOL, fake_school.RESTORE, {}, timeout=0.5)
        self.assertLess(time.monotonic() - started, 5)

    def test_stalled_body_sends_headers_then_stops(self):
        self.control("override", {"path": fake_school.RESTORE, "status": 200,
                                  "json": {"data": {"x": "y" * 100}}, "stall_body": True})
        host = "oakridge." + DOMAIN
        conn = http.client.HTTPSConnection("127.0.0.1", self.ports["proxy_port"],
                                           context=self.tls, timeout=0.5)
        conn.set_tunnel(host, 443)
        conn.request("POST", fake_school.RESTORE, "{}")
        reply = conn.getresponse()
        self.assertEqual(reply.status, 200)
        with self.assertRaises((socket.timeout, TimeoutError)):
            reply.read()
        conn.close()

    def test_delay_without_status_still_answers_normally(self):
        self.control("override", {"path": fake_school.RESTORE, "delay": 0.3})
        started = time.monotonic()
        self.assertEqual(self.post(SCHOOL, fake_school.RESTORE, {})[0].status, 401)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)


class Recording(FakeSchoolCase):
    def test_link_page_and_every_request_are_recorded_with_headers_and_body(self):
        token = self.control("session", {"origin": SCHOOL})["token"]
        self.request(SCHOOL, "GET", "/desktop/link", headers={
            "Cookie": fake_school.SESSION_COOKIE + "=" + token})
        self.post(SCHOOL, fake_school.LOGOUT, {"b": 1, "a": 2})
        link, logout = self.control("requests")["requests"]
        self.assertEqual((link["path"], dict(link["headers"])["Cookie"]),
                         ("/desktop/link", "__Host-qx-desktop=" + token))
        self.assertEqual((logout["body"], dict(logout["headers"])["Origin"]),
                         ('{"b": 1, "a": 2}', SCHOOL))


    def test_school_pages_link_every_school_route_of_the_desktop(self):
        reply, body = self.request(SCHOOL, "GET", "/desktop/session")
        self.assertEqual(reply.status, 200)
        page = body.decode()
        for route in ["lock", "switch", "disconnected", "setup-staff", "local-settings",
                      "prepare-personal", "continue-offline", "pause-setup", "updates"]:
            self.assertIn('href="/desktop/%s"' % route, page)
        self.assertIn("desktop-setup-cancel-unavailable", page)


class Proxy(FakeSchoolCase):
    def test_only_served_hosts_are_tunnelled_and_every_target_is_logged(self):
        for host, expected in (("oakridge." + DOMAIN, 200), ("app.example.test", 200),
                               ("evil.example.org", 403), ("a.b." + DOMAIN, 403)):
            with self.subTest(host):
                sock = socket.create_connection(("127.0.0.1", self.ports["proxy_port"]), 5)
                with sock:
                    sock.sendall(("CONNECT %s:443 HTTP/1.1\r\nHost: %s:443\r\n\r\n"
                                  % (host, host)).encode())
                    self.assertIn(b" %d " % expected, sock.recv(200))
        self.assertIn("evil.example.org:443", self.control("proxy-log")["targets"])


class BrowserLauncher(FakeSchoolCase):
    def run_launcher(self, url, mode="follow"):
        log = os.path.join(self.dir.name, "browser-%d.log" % time.monotonic_ns())
        env = dict(os.environ, QX_TEST_BROWSER_LOG=log, QX_TEST_CA_FILE=self.ports["ca_file"],
                   QX_TEST_BROWSER_MODE=mode,
                   https_proxy="http://127.0.0.1:%d" % self.ports["proxy_port"])
        started = time.monotonic()
        subprocess.run([os.path.join(TESTING, "browser", "xdg-open"), url], env=env,
                       check=True, timeout=10)
        return log, time.monotonic() - started

    def read_log(self, log, until, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(log):
                with open(log, encoding="utf-8") as f:
                    events = [json.loads(line) for line in f]
                if any(e["event"] in until for e in events):
                    return events
            time.sleep(0.05)
        self.fail("the launcher recorded nothing of " + repr(until))

    def test_follows_the_sign_in_page_to_the_loopback_listener(self):
        listener = socket.create_server(("127.0.0.1", 0))
        port = listener.getsockname()[1]
        received = []

        def serve():
            conn, _ = listener.accept()
            with conn:
                received.append(conn.recv(8192))
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")

        thread = threading.Thread(target=serve)
        thread.start()
        query = urllib.parse.urlencode({
            "challenge": s256("v" * 43), "state": "s" * 43, "intent": "login", "name": "",
            "redirect_uri": "http://127.0.0.1:%d/desktop/callback" % port})
        url = SCHOOL + "/desktop/authorize?" + query
        log, took = self.run_launcher(url)
        self.assertLess(took, 5)
        events = self.read_log(log, ("callback", "error"))
        thread.join(10)
        listener.close()
        self.assertEqual(events[0], dict(events[0], event="opened", url=url))
        self.assertEqual(events[-1]["event"], "callback", events)
        self.assertEqual((events[-1]["status"], events[-1]["body"]), (200, "ok"))
        request_line = received[0].split(b"\r\n")[0].decode()
        self.assertRegex(request_line,
                         r"^GET /desktop/callback\?code=[A-Za-z0-9_-]{43}&state=s{43} HTTP/1.1$")

    def test_record_mode_only_records(self):
        log, _ = self.run_launcher(SCHOOL + "/desktop/authorize", mode="record")
        time.sleep(0.3)
        with open(log, encoding="utf-8") as f:
            self.assertEqual([json.loads(line)["event"] for line in f], ["opened"])
        self.assertEqual(self.control("requests")["requests"], [])


class CommandLine(unittest.TestCase):
    def test_reports_its_ports_and_stops_when_stdin_closes(self):
        with tempfile.TemporaryDirectory() as work:
            child = subprocess.Popen(
                [sys.executable, os.path.join(TESTING, "fake_school.py"), "--cert-dir", work,
                 "--school-domain", DOMAIN, "--central-origin", CENTRAL, "--proxy",
                 "--until-stdin-closes"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            ports = json.loads(child.stdout.readline())
            self.assertTrue(all(ports[k] for k in ("school_port", "control_port", "proxy_port")))
            self.assertTrue(os.path.exists(ports["ca_file"]))
            child.stdin.close()
            self.assertEqual(child.wait(10), 0)


if __name__ == "__main__":
    unittest.main()
