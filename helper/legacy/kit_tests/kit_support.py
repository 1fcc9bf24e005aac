"""Shared pieces of the kit's tests: loading the kit's modules, packages and real dumps."""

import base64
import importlib.util
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

KIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit")
PASSPHRASE = "correct horse battery"
PG_BIN = "/usr/lib/postgresql/15/bin"
SCHOOL = "42"
NODE = "0f8e6a1c-1d2b-4c3d-9e8f-7a6b5c4d3e2f"


def load(name, file_name):
    sys.dont_write_bytecode = True
    spec = importlib.util.spec_from_file_location(name, os.path.join(KIT, file_name))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


crypto = load("kit_backup_crypto", "backup-crypto.py")
review = load("kit_review", "review.py")


ODD_KINDS = ("fifo", "folder", "socket", "device", "link")


def plant_odd(path, kind):
    """Puts something other than a plain file at `path`: a FIFO (whose blocking open would wait
    for ever), a folder, a bound socket, a device node (root only: None when it cannot be made)
    or a link to a FIFO. Returns the path, or None when the kind cannot be made here."""
    import socket

    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "folder":
        os.mkdir(path)
    elif kind == "socket":
        server = socket.socket(socket.AF_UNIX)
        server.bind(path)
        server.close()
    elif kind == "device":
        try:
            os.mknod(path, 0o600 | __import__("stat").S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            return None
    elif kind == "link":
        os.mkfifo(path + ".target")
        os.symlink(path + ".target", path)
    return path


def release_fifo(path):
    """Lets a reader blocked on the FIFO at `path` (or behind its link) go on."""
    for candidate in (path, path + ".target"):
        try:
            os.close(os.open(candidate, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass


def within(seconds, call, *args):
    """Runs `call` on a thread: ("done", result), ("raised", exception) or ("waiting", None)."""
    import threading

    outcome = []

    def run():
        try:
            outcome.append(("done", call(*args)))
        except BaseException as error:  # the test judges whatever it was
            outcome.append(("raised", error))

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    return outcome[0] if outcome else ("waiting", None)


class Passphrase:
    """Sets the passphrase variable for a block."""

    def __init__(self, value=PASSPHRASE):
        self.value = value

    def __enter__(self):
        self.previous = os.environ.get(crypto.PASSPHRASE_VARIABLE)
        os.environ[crypto.PASSPHRASE_VARIABLE] = self.value

    def __exit__(self, *exc):
        if self.previous is None:
            os.environ.pop(crypto.PASSPHRASE_VARIABLE, None)
        else:
            os.environ[crypto.PASSPHRASE_VARIABLE] = self.previous


def package_with(plain, target, header=None, iterations=crypto.ITERATIONS, salt=None, nonce=None):
    """A package with a header of the caller's choosing (for bounds the writer never makes)."""
    salt = salt if salt is not None else os.urandom(16)
    nonce = nonce if nonce is not None else os.urandom(12)
    if header is None:
        header = crypto._header(salt, nonce, iterations)
    prefix = crypto.MAGIC + struct.pack(">I", len(header)) + header
    key = crypto._derive_key(PASSPHRASE, salt, iterations)
    encryptor = Cipher(algorithms.AES(key), modes.GCM(nonce)).encryptor()
    encryptor.authenticate_additional_data(prefix)
    body = encryptor.update(plain) + encryptor.finalize()
    with open(target, "wb") as out:
        out.write(prefix + body + encryptor.tag)


def padded_header(salt, nonce, iterations, size):
    header = json.dumps(
        {
            "cipher": "AES-256-GCM",
            "iterations": iterations,
            "kdf": "PBKDF2-HMAC-SHA256",
            "nonce": base64.b64encode(nonce).decode(),
            "salt": base64.b64encode(salt).decode(),
        }
    ).encode()
    return header + b" " * (size - len(header))


SCHEMA = """
CREATE TABLE schools_school (id integer, name text);
CREATE TABLE schools_campus (id integer, school_id integer);
CREATE TABLE edge_sync_schooledgenode (id integer, school_id integer, node_uuid uuid);
CREATE TABLE edge_sync_syncoutboxevent (id integer, school_id integer, status text);
CREATE TABLE edge_sync_syncconflict (id integer, status text);
CREATE TABLE edge_sync_edgelocalonlychange (id integer, note text);
CREATE TABLE edge_sync_syncfileupload (id integer, status text);
CREATE TABLE finance_invoice (id integer, school_id integer, amount numeric);
CREATE TABLE finance_payment (id integer, school_id integer);
CREATE TABLE attendance_attendance (id integer, school_id integer);
CREATE TABLE exams_result (id integer, school_id integer, mark text);
CREATE TABLE audit_log (id integer, note text);
INSERT INTO schools_school VALUES (42, 'Oakridge');
INSERT INTO schools_campus VALUES (10, 42), (2, 42), (7, 99);
INSERT INTO edge_sync_schooledgenode VALUES (1, 42, '0f8e6a1c-1d2b-4c3d-9e8f-7a6b5c4d3e2f');
INSERT INTO edge_sync_syncoutboxevent VALUES (1, 42, 'completed'), (2, 42, 'pending'),
  (3, 42, 'pending'), (4, 42, 'archived');
INSERT INTO edge_sync_syncconflict VALUES (1, 'merged'), (2, 'open');
INSERT INTO edge_sync_edgelocalonlychange VALUES (1, 'tab	inside');
INSERT INTO edge_sync_syncfileupload VALUES (1, 'uploaded'), (2, 'failed');
INSERT INTO finance_invoice VALUES (1, 42, 10.5), (2, 42, 3);
INSERT INTO finance_payment VALUES (1, 42);
INSERT INTO attendance_attendance SELECT g, 42 FROM generate_series(1, 5) g;
INSERT INTO exams_result VALUES (1, 42, 'A'), (2, 42, NULL);
INSERT INTO audit_log VALUES (1, 'x');
"""


def make_dump(target, sql=SCHEMA):
    """A custom-format dump made by Debian's PostgreSQL 15 from `sql` (root runs it as nobody)."""
    base = tempfile.mkdtemp(prefix="qx-pg-")
    as_user = []
    if os.geteuid() == 0:
        as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        os.chown(base, 65534, 65534)
    data, sql_file, out = os.path.join(base, "data"), os.path.join(base, "s.sql"), os.path.join(base, "o.dump")
    with open(sql_file, "w") as f:
        f.write(sql)
    os.chmod(sql_file, 0o644)
    env = dict(os.environ, LC_ALL="C")

    def run(*args):
        subprocess.run(as_user + list(args), check=True, capture_output=True, env=env, cwd="/")

    try:
        run(f"{PG_BIN}/initdb", "-D", data, "-A", "trust", "-U", "postgres", "--no-sync")
        run(f"{PG_BIN}/pg_ctl", "-D", data, "-w", "-l", os.path.join(base, "log"), "-o",
            f"-k {base} -c listen_addresses='' -c fsync=off", "start")
        try:
            run(f"{PG_BIN}/psql", "-X", "-q", "-h", base, "-U", "postgres", "-d", "postgres",
                "-v", "ON_ERROR_STOP=1", "-f", sql_file)
            run(f"{PG_BIN}/pg_dump", "-h", base, "-U", "postgres", "-Fc", "-f", out, "postgres")
        finally:
            run(f"{PG_BIN}/pg_ctl", "-D", data, "-m", "immediate", "stop")
        shutil.copyfile(out, target)
    finally:
        shutil.rmtree(base, ignore_errors=True)


def recovery_folder(folder, dump, school_id=42, node_id=NODE, created="2026-12-01T08:30:00Z", **extra):
    os.makedirs(folder)
    shutil.copyfile(dump, os.path.join(folder, "desktop-database.dump"))
    manifest = {
        "format": "quillmar-school-encrypted-disaster-recovery",
        "version": 1,
        "school_id": school_id,
        "node_id": node_id,
        "created_at": created,
        "includes_desktop_database": True,
    }
    manifest.update(extra)
    with open(os.path.join(folder, "recovery-manifest.json"), "w") as f:
        json.dump(manifest, f)
    with open(os.path.join(folder, "edge.config.redacted"), "w") as f:
        f.write("EDGE_SCHOOL_ID=42\nDB_PASSWORD=<removed>\n")
    for name in ("media/logo.png", "media/photos/a.jpg", "private/report.pdf"):
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(os.urandom(64))
