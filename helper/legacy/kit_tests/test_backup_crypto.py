"""backup-crypto.py: the package format, its bounds and the safe extraction."""

import hashlib
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

from cryptography.exceptions import InvalidTag

from kit_support import (KIT, ODD_KINDS, PASSPHRASE, Passphrase, crypto, package_with, padded_header,
                         plant_odd, release_fifo, within)


class Folder(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qx-crypto-")
        self.addCleanup(lambda: __import__("shutil").rmtree(self.dir, ignore_errors=True))
        passphrase = Passphrase()
        passphrase.__enter__()
        self.addCleanup(passphrase.__exit__)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, data):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def listing(self):
        return sorted(os.listdir(self.dir))

    def assertFails(self, message, call, *args):
        with self.assertRaises(crypto.BackupError) as caught:
            call(*args)
        self.assertEqual(str(caught.exception), message)


class PackageFormat(Folder):
    def test_written_package_layout_and_round_trip(self):
        plain = self.write("plain", b"school data" * 1000)
        crypto.encrypt_file(plain, self.path("backup.zoltbackup"))
        with open(self.path("backup.zoltbackup"), "rb") as f:
            data = f.read()
        self.assertEqual(data[:8], b"ZOLTDR01")
        self.assertEqual(struct.unpack(">I", data[8:12])[0], 132)
        header = json.loads(data[12:144])
        self.assertEqual(list(header), ["cipher", "iterations", "kdf", "nonce", "salt"])
        self.assertEqual(header["iterations"], 600000)
        self.assertEqual(len(data), 12 + 132 + 11000 + 16)
        self.assertEqual(self.listing(), ["backup.zoltbackup", "plain"])
        crypto.decrypt_file(self.path("backup.zoltbackup"), self.path("out"))
        with open(self.path("out"), "rb") as f:
            self.assertEqual(f.read(), b"school data" * 1000)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("out")).st_mode), 0o600)

    def test_changed_bytes(self):
        plain = self.write("plain", b"x" * 100)
        crypto.encrypt_file(plain, self.path("p"))
        with open(self.path("p"), "rb") as f:
            good = f.read()
        kdf = good.index(b"PBKDF2")  # a header value the reader does not check itself
        cases = [
            (0, crypto.BackupError, "This is not a Quillmar School encrypted backup."),
            (kdf, InvalidTag, None),
            (12 + 132 + 5, InvalidTag, None),  # ciphertext
            (len(good) - 1, InvalidTag, None),  # tag
        ]
        for offset, error, message in cases:
            with self.subTest(offset=offset):
                changed = bytearray(good)
                changed[offset] ^= 0x01
                self.write("changed", bytes(changed))
                with self.assertRaises(error) as caught:
                    crypto.decrypt_file(self.path("changed"), self.path("out"))
                if message:
                    self.assertEqual(str(caught.exception), message)
                self.assertFalse(os.path.exists(self.path("out")))

    def test_header_bounds(self):
        salt, nonce = os.urandom(16), os.urandom(12)
        for size, message in [
            (31, "The backup header is invalid."),
            (16385, "The backup header is invalid."),
            (16384, None),
        ]:
            with self.subTest(size=size):
                header = padded_header(salt, nonce, 300000, size) if size >= 100 else b" " * size
                package_with(b"plain", self.path("p"), header, 300000, salt, nonce)
                if message:
                    self.assertFails(message, crypto.decrypt_file, self.path("p"), self.path("out"))
                else:
                    crypto.decrypt_file(self.path("p"), self.path("out"))
                    os.unlink(self.path("out"))
        self.write("short", b"ZOLTDR01\x00\x00")
        self.assertFails("The backup header is incomplete.", crypto.decrypt_file, self.path("short"), self.path("out"))

    def test_security_profile_bounds(self):
        salt, nonce = os.urandom(16), os.urandom(12)
        unsupported = "The backup uses an unsupported security profile."
        for iterations, message in [(299_999, unsupported), (300_000, None), (crypto.MAX_ITERATIONS + 1, unsupported)]:
            with self.subTest(iterations=iterations):
                header = crypto._header(salt, nonce, iterations)
                package_with(b"plain", self.path("p"), header, min(iterations, 300_000), salt, nonce)
                if message:
                    self.assertFails(message, crypto.decrypt_file, self.path("p"), self.path("out"))
                else:
                    # The header's count, not ITERATIONS, derives the key.
                    crypto.decrypt_file(self.path("p"), self.path("out"))
                    os.unlink(self.path("out"))
        for salt_size, nonce_size in [(15, 12), (16, 16), (0, 12)]:
            with self.subTest(salt=salt_size, nonce=nonce_size):
                header = crypto._header(os.urandom(salt_size), os.urandom(nonce_size), 300_000)
                package_with(b"plain", self.path("p"), header, 300_000, salt, nonce)
                self.assertFails("The backup header is invalid.", crypto.decrypt_file, self.path("p"), self.path("out"))
        header = crypto._header(salt, nonce, 300_000).replace(b'"salt":"', b'"salt":" ')
        package_with(b"plain", self.path("p"), header, 300_000, salt, nonce)
        self.assertFails("The backup header is invalid.", crypto.decrypt_file, self.path("p"), self.path("out"))
        self.assertFalse(os.path.exists(self.path("out")))

    def test_no_ciphertext_is_incomplete(self):
        header = crypto._header(os.urandom(16), os.urandom(12))
        self.write("p", crypto.MAGIC + struct.pack(">I", len(header)) + header + b"t" * 16)
        self.assertFails("The encrypted backup is incomplete.", crypto.decrypt_file, self.path("p"), self.path("out"))

    def test_passphrase_length_counts_characters(self):
        plain = self.write("plain", b"x")
        with Passphrase("elevenchars"):
            self.assertFails("The recovery passphrase must contain at least 12 characters.",
                             crypto.encrypt_file, plain, self.path("p"))
        self.assertEqual(self.listing(), ["plain"])
        with Passphrase("äöüßéèàùçñõ€"):
            crypto.encrypt_file(plain, self.path("p"))
            crypto.decrypt_file(self.path("p"), self.path("out"))

    def test_nothing_existing_is_replaced_or_removed(self):
        plain = self.write("plain", b"x")
        # Another run's partial file stays as it is, and so does the target.
        self.write("p.partial", b"theirs")
        with self.assertRaises(FileExistsError):
            crypto.encrypt_file(plain, self.path("p"))
        with open(self.path("p.partial"), "rb") as f:
            self.assertEqual(f.read(), b"theirs")
        os.unlink(self.path("p.partial"))
        # A backup that appeared while this one was written is never replaced.
        self.write("p", b"earlier backup")
        self.assertFails(f"Backup already exists: {self.path('p')}", crypto.encrypt_file, plain, self.path("p"))
        with open(self.path("p"), "rb") as f:
            self.assertEqual(f.read(), b"earlier backup")
        self.assertEqual(self.listing(), ["p", "plain"])


class Packages(Folder):
    def source(self):
        self.write("src/recovery-manifest.json", b"{}")
        self.write("src/media/a.png", b"a")
        self.write("src/private/b.pdf", b"b")
        return self.path("src")

    def test_pack_and_extract(self):
        crypto.pack_encrypt(self.source(), self.path("b.zoltbackup"))
        with open(self.path("src/SHA256SUMS.txt")) as f:
            lines = f.read().splitlines()
        self.assertEqual([line.split("  ")[1] for line in lines],
                         ["media/a.png", "private/b.pdf", "recovery-manifest.json"])
        crypto.decrypt_extract(self.path("b.zoltbackup"), self.path("out/restored"))
        with open(self.path("out/restored/media/a.png"), "rb") as f:
            self.assertEqual(f.read(), b"a")
        self.assertEqual(stat.S_IMODE(os.stat(self.path("out/restored/private/b.pdf")).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("out/restored")).st_mode), 0o700)

    def test_pack_onto_existing_target_changes_nothing(self):
        source = self.source()
        self.write("b.zoltbackup", b"old")
        self.assertFails(f"Backup already exists: {self.path('b.zoltbackup')}",
                         crypto.pack_encrypt, source, self.path("b.zoltbackup"))
        self.assertFalse(os.path.exists(self.path("src/SHA256SUMS.txt")))

    def test_extract_into_existing_folder_fails_untouched(self):
        crypto.pack_encrypt(self.source(), self.path("b.zoltbackup"))
        self.write("dest/keep", b"k")
        with self.assertRaises(FileExistsError):
            crypto.decrypt_extract(self.path("b.zoltbackup"), self.path("dest"))
        self.assertEqual(os.listdir(self.path("dest")), ["keep"])

    def restored_intact(self, destination):
        """The destination holds exactly the source's files, byte for byte."""
        found = {}
        for current, _, files in os.walk(destination):
            for name in files:
                full = os.path.join(current, name)
                with open(full, "rb") as f:
                    found[os.path.relpath(full, destination)] = f.read()
        expected = {}
        for current, _, files in os.walk(self.path("src")):
            for name in files:
                full = os.path.join(current, name)
                with open(full, "rb") as f:
                    expected[os.path.relpath(full, self.path("src"))] = f.read()
        self.assertEqual(found, expected)

    def test_two_runs_to_one_destination_never_remove_the_finished_restore(self):
        # The second run is forced into each step of the first one: before it starts, while it
        # decrypts (after any look at the destination), and after it made the destination.
        crypto.pack_encrypt(self.source(), self.path("b.zoltbackup"))
        dest = self.path("dest")
        places = [("before", None), ("while decrypting", "decrypt_file"), ("after mkdir", "zipfile")]
        for place, hook in places:
            with self.subTest(place=place):
                outcome = []

                def other_run():
                    try:
                        crypto.decrypt_extract(self.path("b.zoltbackup"), dest)
                        outcome.append("done")
                    except (OSError, crypto.BackupError):
                        outcome.append("failed")

                if hook is None:
                    other_run()
                    with self.assertRaises(FileExistsError):
                        crypto.decrypt_extract(self.path("b.zoltbackup"), dest)
                    self.assertEqual(outcome, ["done"])
                elif hook == "decrypt_file":
                    original = crypto.decrypt_file

                    def decrypt_then_other(source, target):
                        original(source, target)
                        crypto.decrypt_file = original
                        other_run()

                    crypto.decrypt_file = decrypt_then_other
                    try:
                        with self.assertRaises(FileExistsError):
                            crypto.decrypt_extract(self.path("b.zoltbackup"), dest)
                    finally:
                        crypto.decrypt_file = original
                    self.assertEqual(outcome, ["done"])
                else:
                    original = crypto.zipfile.ZipFile

                    class OtherRunsFirst(original):
                        def __init__(self, *args, **kwargs):
                            crypto.zipfile.ZipFile = original
                            other_run()
                            super().__init__(*args, **kwargs)

                    crypto.zipfile.ZipFile = OtherRunsFirst
                    try:
                        crypto.decrypt_extract(self.path("b.zoltbackup"), dest)
                    finally:
                        crypto.zipfile.ZipFile = original
                    self.assertEqual(outcome, ["failed"])
                self.restored_intact(dest)
                shutil.rmtree(dest)

    def test_two_commands_to_one_destination_a_moment_apart(self):
        crypto.pack_encrypt(self.source(), self.path("b.zoltbackup"))
        script = os.path.join(KIT, "backup-crypto.py")
        command = [sys.executable, script, "decrypt-extract", self.path("b.zoltbackup"), self.path("dest")]
        first = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(0.2)
        second = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        codes = sorted(p.wait(timeout=120) for p in (first, second))
        for p in (first, second):
            p.communicate()
        self.assertEqual(codes[0], 0)
        self.restored_intact(self.path("dest"))

    def test_short_passphrase_is_refused_before_anything_is_written(self):
        source = self.source()
        scratch = self.path("scratch")
        os.mkdir(scratch)
        before = sorted(os.listdir(source))
        script = os.path.join(KIT, "backup-crypto.py")
        env = dict(os.environ, ZOLT_BACKUP_PASSPHRASE="elevenchars", TMPDIR=scratch)
        result = subprocess.run([sys.executable, script, "pack-encrypt", source, self.path("b.zoltbackup")],
                                capture_output=True, text=True, env=env)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("The recovery passphrase must contain at least 12 characters.", result.stderr)
        self.assertEqual(sorted(os.listdir(source)), before)
        self.assertFalse(os.path.lexists(self.path("b.zoltbackup")))
        self.assertEqual(os.listdir(scratch), [])

    def archive_package(self, entries, checksums=None):
        zip_path = self.path("plain.zip")
        with zipfile.ZipFile(zip_path, "w") as archive:
            for name, data in entries.items():
                archive.writestr(name, data)
            if checksums is not None:
                archive.writestr("SHA256SUMS.txt", checksums)
        if os.path.exists(self.path("p")):
            os.unlink(self.path("p"))
        crypto.encrypt_file(zip_path, self.path("p"))
        os.unlink(zip_path)
        return self.path("p")

    def test_unsafe_or_failing_archives_leave_no_destination(self):
        digest = hashlib.sha256(b"a").hexdigest()
        cases = [
            ({"../escape": b"a"}, f"{digest}  ../escape\n", "The backup contains an unsafe archive entry."),
            ({"a\\..\\..\\x": b"a"}, "", "The backup contains an unsafe archive entry."),
            ({"/abs": b"a"}, "", "The backup contains an unsafe archive entry."),
            ({"a": b"a"}, None, "The backup checksum manifest is missing."),
            ({"a": b"a"}, f"{digest}  b\n", "Backup member is missing: b"),
            ({"a": b"b"}, f"{digest}  a\n", "Backup member failed integrity verification: a"),
            # A checksum path is checked like an entry name, backslashes read as slashes.
            ({"a": b"a"}, f"{digest}  ..\\..\\etc\\passwd\n", "The backup contains an unsafe archive entry."),
            ({"a": b"a"}, f"{digest}  /etc/passwd\n", "The backup contains an unsafe archive entry."),
        ]
        for entries, checksums, message in cases:
            with self.subTest(message=message, entries=list(entries)):
                package = self.archive_package(entries, checksums)
                self.assertFails(message, crypto.decrypt_extract, package, self.path("dest"))
                self.assertFalse(os.path.exists(self.path("dest")))

    def test_symbolic_link_entries_are_refused(self):
        zip_path = self.path("plain.zip")
        with zipfile.ZipFile(zip_path, "w") as archive:
            info = zipfile.ZipInfo("link")
            info.external_attr = (stat.S_IFLNK | 0o777) << 16
            archive.writestr(info, "/etc/passwd")
        crypto.encrypt_file(zip_path, self.path("p"))
        self.assertFails("The backup contains an unsafe archive entry.", crypto.decrypt_extract, self.path("p"), self.path("dest"))
        self.assertFalse(os.path.exists(self.path("dest")))

    def test_decrypted_archive_lives_only_in_a_private_folder(self):
        crypto.pack_encrypt(self.source(), self.path("b.zoltbackup"))
        scratch = self.path("scratch")
        os.mkdir(scratch)
        seen = []
        original = crypto._safe_extract

        def watch(archive, destination):
            folder = os.path.dirname(archive)
            seen.append((os.path.dirname(folder), stat.S_IMODE(os.stat(folder).st_mode),
                         stat.S_IMODE(os.stat(archive).st_mode)))
            return original(archive, destination)

        crypto._safe_extract, old_tmp = watch, crypto.tempfile.tempdir
        crypto.tempfile.tempdir = scratch
        try:
            crypto.decrypt_extract(self.path("b.zoltbackup"), self.path("dest"))
        finally:
            crypto._safe_extract, crypto.tempfile.tempdir = original, old_tmp
        self.assertEqual(seen, [(scratch, 0o700, 0o600)])
        self.assertEqual(os.listdir(scratch), [])

    def test_cloud_export(self):
        def export(manifest, members):
            path = self.path("export.zip")
            with zipfile.ZipFile(path, "w") as archive:
                archive.writestr("manifest.json", json.dumps(manifest))
                for name, data in members.items():
                    archive.writestr(name, data)
            return path

        good = {"format": "quillmar-school-tenant-recovery", "version": 1, "school": {"id": 42},
                "members_sha256": {"data/a.json": hashlib.sha256(b"a").hexdigest()}}
        crypto.verify_cloud_export(export(good, {"data/a.json": b"a"}), "42")
        invalid = "Cloud tenant export format or school identity is invalid."
        cases = [
            (dict(good, version=True), invalid),
            (dict(good, school={"id": 43}), invalid),
            (dict(good, members_sha256={}), "Cloud tenant export has no checksum manifest."),
            (dict(good, members_sha256={"..\\a": "0" * 64}), "Cloud tenant export contains an unsafe member path."),
            (dict(good, members_sha256={"data/a.json": "0" * 64}), "Cloud tenant export checksum failed: data/a.json"),
            (dict(good, members_sha256={"missing": "0" * 64}), "Cloud tenant export checksum failed: missing"),
        ]
        for manifest, message in cases:
            with self.subTest(message=message):
                self.assertFails(message, crypto.verify_cloud_export, export(manifest, {"data/a.json": b"a"}), "42")

    def test_command_line(self):
        source = self.source()
        script = os.path.join(KIT, "backup-crypto.py")
        run = lambda *args: subprocess.run([sys.executable, script, *args], capture_output=True, text=True)
        self.assertEqual(run("pack-encrypt", source, self.path("b.zoltbackup")).returncode, 0)
        failed = run("pack-encrypt", source, self.path("b.zoltbackup"))
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("Backup already exists:", failed.stderr)
        self.assertEqual(run("decrypt-extract", self.path("b.zoltbackup"), self.path("x")).returncode, 0)
        self.assertTrue(os.path.isfile(self.path("x/media/a.png")))


class OddFiles(Folder):
    """Something other than a plain file where a package, an export or a member is read: refused
    with the reader's sentence at once, never waited on."""

    def check(self, kind, path, call, message):
        with self.subTest(kind=kind, message=message):
            if plant_odd(path, kind) is None:
                self.skipTest("a device node needs root")
            state, value = within(1.0, call)
            if state == "waiting":
                release_fifo(path)
                self.fail(f"{kind}: still reading after a second")
            self.assertEqual(state, "raised", value)
            self.assertIsInstance(value, crypto.BackupError)
            self.assertEqual(str(value), message)

    def test_every_reader(self):
        invalid = "Cloud tenant export format or school identity is invalid."
        for kind in ODD_KINDS:
            with self.subTest(kind=kind):
                # The command line resolves links first; followed, this one leads to a FIFO.
                self.check(kind, self.path(f"{kind}.zoltbackup"),
                           lambda: crypto.decrypt_file(self.path(f"{kind}.zoltbackup"), self.path(f"{kind}.out")),
                           crypto.NOT_A_BACKUP)
                self.assertFalse(os.path.lexists(self.path(f"{kind}.out")))
                self.check(kind, self.path(f"{kind}.zip"),
                           lambda: crypto.verify_cloud_export(self.path(f"{kind}.zip"), "42"), invalid)
                if kind == "folder":
                    continue  # a folder in the source is packed as one
                source = self.path(f"{kind}-source")
                os.makedirs(os.path.join(source, "media"))
                self.write(f"{kind}-source/a.txt", b"a")
                self.check(kind, os.path.join(source, "media", "odd"),
                           lambda: crypto.pack_encrypt(source, self.path(f"{kind}-packed.zoltbackup")),
                           "Backup member is not a regular file: media/odd")
                self.assertFalse(os.path.lexists(self.path(f"{kind}-packed.zoltbackup")))

    def test_the_next_command_is_served(self):
        plant_odd(self.path("fifo.zoltbackup"), "fifo")
        self.assertEqual(within(1.0, crypto.decrypt_file, self.path("fifo.zoltbackup"), self.path("o"))[0],
                         "raised")
        plain = self.write("plain", b"school data")
        crypto.encrypt_file(plain, self.path("good.zoltbackup"))
        self.assertEqual(within(5.0, crypto.decrypt_file, self.path("good.zoltbackup"), self.path("o"))[0],
                         "done")


if __name__ == "__main__":
    unittest.main()
