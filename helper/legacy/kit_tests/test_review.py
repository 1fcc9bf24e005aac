"""review.py: the dump snapshot, the command's checks and a whole review with Debian's pg_restore."""

import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import uuid
import zipfile

from kit_support import (KIT, NODE, ODD_KINDS, PASSPHRASE, PG_BIN, Passphrase, crypto, make_dump, plant_odd,
                         recovery_folder, release_fifo, review)

PG_RESTORE = os.path.join(PG_BIN, "pg_restore")
FRONTEND = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "frontend")
HAVE_POSTGRES = os.path.isfile(os.path.join(PG_BIN, "initdb")) and os.path.isfile(PG_RESTORE)

TABLES = {
    "schools_school": "id, name",
    "edge_sync_schooledgenode": "id, school_id, node_uuid",
    "edge_sync_syncoutboxevent": "id, school_id, status",
    "edge_sync_syncconflict": "id, status",
    "edge_sync_edgelocalonlychange": "id",
    "edge_sync_syncfileupload": "id, status",
    "finance_invoice": "id, school_id",
    "finance_payment": "id, school_id",
    "attendance_attendance": "id, school_id",
    "exams_result": "id, school_id",
}
BASE_ROWS = {
    "schools_school": ["42\tOakridge"],
    "edge_sync_schooledgenode": [f"1\t42\t{NODE.upper()}"],
}


def dump_text(rows=None, extra=""):
    rows = dict(BASE_ROWS, **(rows or {}))
    text = "--\n-- PostgreSQL database dump\n--\n\nSET statement_timeout = 0;\n\n" + extra
    for table, columns in TABLES.items():
        text += f"COPY public.{table} ({columns}) FROM stdin;\n"
        text += "".join(row + "\n" for row in rows.get(table, []))
        text += "\\.\n\n"
    return [line.encode() + b"\n" for line in text.split("\n")]


DATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "backup_dates.json")


def snap(lines):
    return review.snapshot(lines, "42", uuid.UUID(NODE))


class Snapshot(unittest.TestCase):
    def assertCheck(self, message, lines):
        with self.assertRaises(review.CheckFailed) as caught:
            snap(lines)
        self.assertEqual(str(caught.exception), message)

    def test_counts_and_outstanding_work(self):
        records, unresolved, campuses = snap(dump_text({
            "edge_sync_syncoutboxevent": ["1\t42\tcompleted", "2\t42\tpending", "3\t42\tpending", "4\t42\tarchived"],
            "edge_sync_syncconflict": ["1\tmerged", "2\topen"],
            "edge_sync_edgelocalonlychange": ["1"],
        }))
        self.assertEqual(unresolved, {"pending": 2, "unknownStatus": 1, "openConflicts": 1, "localOnly": 1})
        self.assertEqual(list(records), sorted(TABLES))
        self.assertEqual(records["edge_sync_syncoutboxevent"], 4)
        self.assertEqual(records["schools_school"], 1)
        self.assertIsNone(campuses)

    def test_nothing_outstanding_and_campuses(self):
        extra = "COPY public.schools_campus (id, school_id) FROM stdin;\n10\t42\n2\t42\n3\t7\n\\.\n"
        _, unresolved, campuses = snap(dump_text(extra=extra))
        self.assertEqual(unresolved, {})
        self.assertEqual(campuses, ["10", "2"])

    def test_other_tables_are_skipped_unread(self):
        extra = "COPY public.audit_log (id, note) FROM stdin;\n1\tx\textra\n\\.\n"
        snap(dump_text(extra=extra))

    def test_refusals(self):
        layout = "Unrecognised COPY layout. Keep the source and request an assisted review."
        cases = [
            (dump_text(extra='COPY public.finance_invoice (id, "Order") FROM stdin;\n\\.\n'), layout),
            (dump_text(extra="COPY public.schools_campus (id,school_id) FROM stdin;\n\\.\n"), layout),
            # Every section has the one layout, also of tables the review does not read.
            (dump_text(extra='COPY public.audit_log (id, "Order") FROM stdin;\n\\.\n'), layout),
            (dump_text(extra="COPY other.thing (a) FROM stdin;\n\\.\n"), layout),
            (dump_text(extra="COPY public.audit_log (id) FROM stdin WITH BINARY;\n\\.\n"), layout),
            (dump_text(extra="COPY public.finance_payment (id, school_id) FROM stdin;\n\\.\n"), "Repeated table section."),
            (dump_text({"finance_payment": ["1"]}), "Incomplete backup row."),
            (dump_text({"finance_payment": ["1\t43"]}), "The backup contains records for another school."),
            (dump_text({"schools_school": ["42\ta", "43\tb"]}), "Backup identity differs from the enrolled school or node."),
            (dump_text({"edge_sync_schooledgenode": [f"1\t42\t{NODE}", f"2\t42\t{NODE}"]}),
             "Backup identity differs from the enrolled school or node."),
            (dump_text({"edge_sync_schooledgenode": ["1\t42\t\\N"]}), "Backup identity differs from the enrolled school or node."),
            (dump_text()[:-6], "The backup lacks a complete supported 1.x schema."),
            ([line for line in dump_text() if b"exams_result" not in line],
             "The backup lacks a complete supported 1.x schema."),
        ]
        for lines, message in cases:
            with self.subTest(message=message):
                self.assertCheck(message, lines)


class BackupDates(unittest.TestCase):
    def test_the_shared_date_table(self):
        # The migration review panel's suite reads the same table: a date the review copies into
        # its report is one the panel accepts, and no other.
        with open(DATES, encoding="utf-8") as f:
            rows = json.load(f)["rows"]
        for text, accepted in rows:
            with self.subTest(text=text):
                self.assertEqual(review.backup_date(text) is not None, accepted)

    def test_an_accepted_date_keeps_its_instant(self):
        cases = [
            ("2026-12-01T08:30:00Z", "2026-12-01T08:30:00+00:00"),
            ("2026-12-01T08:30-05:30", "2026-12-01T14:00:00+00:00"),
            ("2026-12-01T08:30:00.1234567+01:00", "2026-12-01T07:30:00.123456+00:00"),
        ]
        utc = datetime.timezone.utc
        for text, instant in cases:
            with self.subTest(text=text):
                self.assertEqual(review.backup_date(text).astimezone(utc).isoformat(), instant)


class Command(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qx-review-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def run_review(self, package, passphrase=PASSPHRASE, script=None, pg_restore=PG_RESTORE,
                   report=None, node=NODE, school="42", timeout=120, python=None):
        env = {k: v for k, v in os.environ.items() if k != "ZOLT_BACKUP_PASSPHRASE"}
        env["TMPDIR"] = self.path("tmp")
        os.makedirs(env["TMPDIR"], exist_ok=True)
        return subprocess.run(
            [*(python or [sys.executable]), script or os.path.join(KIT, "review.py"), package, "--pg-restore", pg_restore,
             "--school", school, "--node", node, "--report", report or self.path("report.json")],
            input=passphrase + "\n", capture_output=True, text=True, env=env, timeout=timeout)

    def assertStopped(self, result, message=None):
        self.assertEqual(result.returncode, 1, result.stderr)
        lines = result.stderr.splitlines()
        self.assertIn("Review stopped. The original installation and backup were preserved.", lines)
        if message:
            self.assertEqual(lines[-1], message)
        self.assertFalse(os.path.exists(self.path("report.json")))
        self.assertEqual(os.listdir(self.path("tmp")), [])

    def test_arguments(self):
        result = self.run_review("x", node="not-a-uuid")
        self.assertEqual(result.returncode, 2)
        self.assertIn("usage:", result.stderr)

    def test_checks_before_the_passphrase(self):
        with open(self.path("report.json"), "w") as f:
            f.write("theirs")
        result = self.run_review("x")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.splitlines()[-1], "Choose a new report filename.")
        self.assertNotIn("passphrase", result.stdout + result.stderr)
        with open(self.path("report.json")) as f:
            self.assertEqual(f.read(), "theirs")
        os.unlink(self.path("report.json"))

        if os.path.isfile(PG_RESTORE):
            shutil.copy(PG_RESTORE, self.path("restore-tool"))
            self.assertStopped(self.run_review("x", pg_restore=self.path("restore-tool")),
                               "Select the approved pg_restore executable.")
            self.assertStopped(self.run_review("x", passphrase="elevenchars"), "A recovery passphrase is required.")

    @unittest.skipUnless(os.path.isfile(PG_RESTORE), "needs Debian's PostgreSQL 15")
    def test_a_package_that_is_not_a_file_is_refused_at_once(self):
        for kind in ODD_KINDS:
            with self.subTest(kind=kind):
                package = plant_odd(self.path(f"{kind}.zoltbackup"), kind)
                if package is None:
                    self.skipTest("a device node needs root")
                try:
                    result = self.run_review(package, timeout=10)
                except subprocess.TimeoutExpired:
                    release_fifo(package)
                    self.fail(f"{kind}: the review waited on the package")
                self.assertStopped(result, "This is not a Quillmar School encrypted backup.")

    def test_crypto_module_only_from_its_own_folder(self):
        os.makedirs(self.path("kit/inner"))
        shutil.copy(os.path.join(KIT, "review.py"), self.path("kit/inner/review.py"))
        shutil.copy(os.path.join(KIT, "backup-crypto.py"), self.path("kit/backup-crypto.py"))
        result = self.run_review("x", script=self.path("kit/inner/review.py"))
        self.assertStopped(result)
        self.assertIn("backup-crypto.py", result.stderr)


def stand_in(folder, script):
    """A program named pg_restore in `folder` that runs the shell `script`."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "pg_restore")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script + "\n")
    os.chmod(path, 0o755)
    return path


class Interrupted(Command):
    """A review ended by a signal half-way: nothing decrypted stays behind."""

    def test_sigterm_and_sighup_remove_the_working_folder(self):
        import signal
        import time

        with open(self.path("fake.dump"), "wb") as f:
            f.write(b"PGDMP" + os.urandom(4096))
        recovery_folder(self.path("src"), self.path("fake.dump"))
        with Passphrase():
            crypto.pack_encrypt(self.path("src"), self.path("b.zoltbackup"))
        pid_file = self.path("restore.pid")
        slow = stand_in(self.path("slow"), f"echo $$ > {pid_file}\nexec sleep 60")
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                env = {k: v for k, v in os.environ.items() if k != "ZOLT_BACKUP_PASSPHRASE"}
                env["TMPDIR"] = self.path("tmp")
                os.makedirs(env["TMPDIR"], exist_ok=True)
                process = subprocess.Popen(
                    [sys.executable, os.path.join(KIT, "review.py"), self.path("b.zoltbackup"),
                     "--pg-restore", slow, "--school", "42", "--node", NODE, "--report", self.path("report.json")],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                try:
                    process.stdin.write(PASSPHRASE + "\n")
                    process.stdin.close()
                    for line in process.stdout:
                        if line.startswith("Reading school identity"):
                            break
                    deadline = time.monotonic() + 30
                    while not os.path.exists(pid_file) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    # The decrypted package and the dump are there while pg_restore runs.
                    work = os.listdir(self.path("tmp"))
                    self.assertEqual(len(work), 1)
                    self.assertTrue(work[0].startswith("quillmar-migration-"))
                    self.assertIn("school.dump", os.listdir(self.path("tmp", work[0])))
                    process.send_signal(sig)
                    self.assertEqual(process.wait(timeout=30), 1)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                stderr = process.stderr.read()
                process.stdout.close()
                process.stderr.close()
                self.assertIn("Review stopped. The original installation and backup were preserved.", stderr)
                self.assertNotIn("Traceback", stderr)
                self.assertEqual(os.listdir(self.path("tmp")), [])
                self.assertFalse(os.path.exists(self.path("report.json")))
                with open(pid_file) as f:
                    restore_pid = int(f.read())
                os.unlink(pid_file)
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline:
                    try:
                        os.kill(restore_pid, 0)
                    except ProcessLookupError:
                        break
                    time.sleep(0.05)
                else:
                    self.fail("pg_restore outlived the review")


@unittest.skipUnless(HAVE_POSTGRES, "needs Debian's PostgreSQL 15")
class WholeReview(Command):
    @classmethod
    def setUpClass(cls):
        cls.shared = tempfile.mkdtemp(prefix="qx-dump-")
        cls.dump = os.path.join(cls.shared, "school.dump")
        make_dump(cls.dump)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, ignore_errors=True)

    def package(self, name="b.zoltbackup", **manifest):
        source = self.path(name + ".src")
        recovery_folder(source, self.dump, **manifest)
        with Passphrase():
            crypto.pack_encrypt(source, self.path(name))
        return self.path(name)

    def package_from_zip(self, entries, name="z.zoltbackup"):
        with zipfile.ZipFile(self.path("plain.zip"), "w") as archive:
            for member, data in entries:
                archive.writestr(member, data)
        with Passphrase():
            crypto.encrypt_file(self.path("plain.zip"), self.path(name))
        return self.path(name)

    def panel_verdicts(self, reports, config):
        """What the migration review panel says of each report file: accepted or refused."""
        script = (
            "import { readFileSync, statSync } from 'node:fs';"
            "import { read_report_text } from './src/legacy_report.js';"
            "const [config, ...files] = process.argv.slice(1);"
            "for (const f of files) {"
            "  const r = read_report_text(statSync(f).size, () => readFileSync(f, 'utf8'), JSON.parse(config));"
            "  console.log(r ? 'accepted' : 'refused');"
            "}"
        )
        result = subprocess.run(["node", "--input-type=module", "-e", script, json.dumps(config), *reports],
                                cwd=FRONTEND, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.split()

    def test_a_backup_is_reviewed_reported_and_accepted_by_the_panel(self):
        package = self.package()
        result = self.run_review(package)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], "Authenticating the encrypted backup")
        self.assertEqual(lines[1], "Verifying backup files 1/6")
        self.assertIn("Reading school identity and transaction counts from the database dump", lines)
        self.assertEqual(lines[-1], "Verified archive. Review the report in Desktop 2.0 and keep the legacy school available.")
        with open(self.path("report.json"), "rb") as f:
            raw = f.read()
        self.assertFalse(raw.endswith(b"\n"))
        report = json.loads(raw)
        self.assertEqual(list(report), ["format", "school", "node", "reviewed", "backupCreated", "backupSha256",
                                        "mediaFiles", "privateFiles", "records", "unresolved", "campusIds"])
        self.assertEqual(report["school"], "42")
        self.assertEqual(report["node"], NODE)
        self.assertEqual(report["backupCreated"], "2026-12-01T08:30:00Z")
        self.assertTrue(report["reviewed"].endswith("+00:00"))
        self.assertEqual(report["backupSha256"], crypto._sha256(package))
        self.assertEqual((report["mediaFiles"], report["privateFiles"]), (2, 1))
        self.assertEqual(report["records"]["attendance_attendance"], 5)
        self.assertEqual(report["records"]["finance_invoice"], 2)
        self.assertEqual(report["unresolved"], {"pending": 2, "unknownStatus": 1, "openConflicts": 1,
                                                "localOnly": 1, "outstandingFiles": 1})
        self.assertEqual(report["campusIds"], ["10", "2"])
        self.assertEqual(os.listdir(self.path("tmp")), [])

        # The panel accepts it for this installation, and refuses it damaged, oversized or foreign.
        config = {"EDGE_SCHOOL_ID": "42", "EDGE_NODE_ID": NODE}
        damaged = self.path("damaged.json")
        with open(damaged, "wb") as f:
            f.write(raw[:-40])
        oversized = self.path("oversized.json")
        with open(oversized, "wb") as f:
            f.write(raw[:-1] + b" " * (262_145 - len(raw)) + b"}")
        edited = self.path("edited.json")
        with open(edited, "w") as f:
            json.dump(dict(report, records=dict(report["records"], finance_payment=-1)), f)
        verdicts = self.panel_verdicts([self.path("report.json"), damaged, oversized, edited], config)
        self.assertEqual(verdicts, ["accepted", "refused", "refused", "refused"])
        foreign = self.panel_verdicts([self.path("report.json")], {"EDGE_SCHOOL_ID": "43", "EDGE_NODE_ID": NODE})
        self.assertEqual(foreign, ["refused"])
        upper = self.panel_verdicts([self.path("report.json")], {"EDGE_SCHOOL_ID": "42", "EDGE_NODE_ID": NODE.upper()})
        self.assertEqual(upper, ["refused"])

    def test_a_school_id_given_as_a_number_matches(self):
        result = self.run_review(self.package(school_id="42"))
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_refused_packages(self):
        cases = [
            ({"created": "2026-12-01T08:30:00"}, "Backup date is missing or unrecognised."),
            ({"school_id": 43}, "The supplied backup belongs to a different installation."),
            ({"version": True}, "Unsupported recovery archive."),
        ]
        for n, (manifest, message) in enumerate(cases):
            with self.subTest(message=message):
                self.assertStopped(self.run_review(self.package(f"p{n}.zoltbackup", **manifest)), message)
        self.assertStopped(self.run_review(self.package("w.zoltbackup"), passphrase="a wrong passphrase"))

    def test_failures_give_their_sentence_before_pointless_work(self):
        # Each case: how to set it up, the last line of standard error, and whether the
        # passphrase was asked (work that the sentence makes pointless comes after it).
        with open(self.dump, "rb") as f:
            dump = f.read()
        empty, corrupt = self.path("empty.dump"), self.path("corrupt.dump")
        open(empty, "wb").close()
        with open(corrupt, "wb") as f:
            f.write(dump[: len(dump) // 2] + b"\0" * 64 + dump[len(dump) // 2 + 64:])
        old_restore = stand_in(self.path("old"), "echo 'pg_restore: error: unsupported version (1.15) in file header' >&2\nexit 1")
        postgres = "PostgreSQL could not read the complete backup."
        cases = [
            ("corrupt dump", {"dump": corrupt}, postgres, True),
            ("empty dump", {"dump": empty}, postgres, True),
            ("old pg_restore", {"pg_restore": old_restore}, postgres, True),
            ("short passphrase", {"passphrase": "elevenchars"}, "A recovery passphrase is required.", True),
            ("report in a missing folder", {"report": self.path("missing", "report.json")},
             "Choose a new report filename.", False),
            ("report in a file", {"report": self.path("case5", "b.zoltbackup", "report.json")},
             "Choose a new report filename.", False),
            ("report named as a folder", {"report": self.path("tmp") + "/"}, "Choose a new report filename.", False),
            ("missing cryptography", {"python": [sys.executable, "-S"]},
             "The Python package cryptography is needed to open the backup.", False),
        ]
        for n, (name, setup, message, asked) in enumerate(cases):
            with self.subTest(case=name):
                folder = self.path(f"case{n}")
                os.makedirs(folder)
                source = os.path.join(folder, "src")
                recovery_folder(source, setup.get("dump", self.dump))
                package = os.path.join(folder, "b.zoltbackup")
                with Passphrase():
                    crypto.pack_encrypt(source, package)
                before = sorted(os.listdir(folder))
                result = self.run_review(package, passphrase=setup.get("passphrase", PASSPHRASE),
                                         pg_restore=setup.get("pg_restore", PG_RESTORE),
                                         report=setup.get("report"), python=setup.get("python"))
                self.assertStopped(result, message)
                self.assertEqual(sorted(os.listdir(folder)), before)
                self.assertEqual("Authenticating the encrypted backup" in result.stdout, asked and name != "short passphrase")

    def test_debians_pg_restore_link_is_the_approved_program(self):
        # Debian installs pg_restore as a link to its version-choosing wrapper.
        if os.path.basename(os.path.realpath("/usr/bin/pg_restore")) != "pg_wrapper":
            self.skipTest("needs Debian's postgresql-common")
        result = self.run_review(self.package(), pg_restore="/usr/bin/pg_restore")
        self.assertEqual(result.returncode, 0, result.stderr)
        os.unlink(self.path("report.json"))
        # The wrapper under another name, or a link of another name to it, is still refused.
        os.symlink("/usr/share/postgresql-common/pg_wrapper", self.path("restore-tool"))
        os.symlink("/usr/share/postgresql-common/pg_wrapper", self.path("pg_dump"))
        for other in ("/usr/share/postgresql-common/pg_wrapper", self.path("restore-tool"), self.path("pg_dump")):
            with self.subTest(path=other):
                self.assertStopped(self.run_review("x", pg_restore=other), "Select the approved pg_restore executable.")

    def test_checksum_inventory(self):
        with open(self.dump, "rb") as f:
            dump = f.read()
        manifest = json.dumps({"format": "quillmar-school-encrypted-disaster-recovery", "version": 1,
                               "school_id": 42, "node_id": NODE, "created_at": "2026-12-01T08:30:00+01:00",
                               "includes_desktop_database": True}).encode()
        files = {"desktop-database.dump": dump, "edge.config.redacted": b"x", "recovery-manifest.json": manifest}

        def sums(names, override=None):
            import hashlib
            return "".join(f"{(override or {}).get(n, hashlib.sha256(files[n]).hexdigest())}  {n}\n" for n in names)

        names = sorted(files)
        cases = [
            (list(files.items()) + [("extra.txt", b"e"), ("SHA256SUMS.txt", sums(names))], "Incomplete checksum inventory."),
            (list(files.items()) + [("SHA256SUMS.txt", sums(names, {"edge.config.redacted": "A" * 64}))], "Invalid checksum list."),
            (list(files.items()) + [("SHA256SUMS.txt", sums(names, {"edge.config.redacted": "0" * 64}))],
             "A backup member failed verification."),
            ([(n, d) for n, d in files.items() if n != "edge.config.redacted"] +
             [("SHA256SUMS.txt", sums([n for n in names if n != "edge.config.redacted"]))], "Incomplete recovery package."),
            (list(files.items()) + [("SHA256SUMS.txt", sums(names))] * 2, "Duplicate archive member."),
        ]
        for n, (entries, message) in enumerate(cases):
            with self.subTest(message=message):
                self.assertStopped(self.run_review(self.package_from_zip(entries, f"z{n}")), message)
        # The same members, listed in full, pass.
        good = self.package_from_zip(list(files.items()) + [("SHA256SUMS.txt", sums(names))], "good")
        self.assertEqual(self.run_review(good).returncode, 0)

    def test_two_runs_to_one_report_name(self):
        package = self.package()
        results = [None, None]

        def run(i):
            results[i] = self.run_review(package)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        codes = sorted(r.returncode for r in results)
        self.assertEqual(codes, [0, 1])
        failed = next(r for r in results if r.returncode == 1)
        self.assertEqual(failed.stderr.splitlines()[-1], "Choose a new report filename.")
        with open(self.path("report.json")) as f:
            self.assertEqual(json.load(f)["school"], "42")
        self.assertEqual(sorted(os.listdir(self.dir)), ["b.zoltbackup", "b.zoltbackup.src", "report.json", "tmp"])


if __name__ == "__main__":
    unittest.main()
