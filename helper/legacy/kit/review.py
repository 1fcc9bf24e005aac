#!/usr/bin/env python3
"""Verifies one encrypted Quillmar School backup and writes the migration review report.

    python review.py BACKUP.zoltbackup --pg-restore PATH --school ID --node UUID --report FILE

The backup is authenticated and decrypted into a private working folder, every file is checked
against its checksum list, and the database dump is read by pg_restore as text: no database is
opened and none of the dump's SQL runs. The report holds counts only and authorises nothing.
"""

import argparse
import datetime
import errno
import getpass
import hashlib
import importlib.util
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import uuid
import zipfile

REPORT_FORMAT = "quillmar-school-legacy-review-v1"
REQUIRED = (
    "schools_school",
    "edge_sync_schooledgenode",
    "edge_sync_syncoutboxevent",
    "edge_sync_syncconflict",
    "edge_sync_edgelocalonlychange",
    "edge_sync_syncfileupload",
    "finance_invoice",
    "finance_payment",
    "attendance_attendance",
    "exams_result",
)
CAMPUS = "schools_campus"
RESERVE = 64 * 1024 * 1024
CHUNK = 1024 * 1024
CHECKSUMS = "SHA256SUMS.txt"
MANIFEST = "recovery-manifest.json"
DUMP = "desktop-database.dump"
CONFIG = "edge.config.redacted"
CHECKSUM_LIMIT = 32 * 1024 * 1024
MANIFEST_LIMIT = 65_536
LINE_LIMIT = 32 * 1024 * 1024
OUTBOX_STATES = ("pending", "processing", "failed", "conflict", "rejected")
SETTLED_CONFLICTS = ("resolved_local", "resolved_cloud", "merged")
STOPPED = "Review stopped. The original installation and backup were preserved."
NOT_A_BACKUP = "This is not a Quillmar School encrypted backup."

COPY_LINE = re.compile(
    r"COPY public\.([a-z0-9_]+) \(([a-z0-9_]+(?:, [a-z0-9_]+)*)\) FROM stdin;\r?\n"
)
DIGEST = re.compile(r"[0-9a-f]{64}")
# The one form of a backup date that the report carries and the panel accepts: an extended
# calendar date and time with minutes, optional seconds and fraction, and a time zone.
BACKUP_DATE = re.compile(
    r"([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2})"
    r"(?::([0-9]{2})(?:\.([0-9]{1,9}))?)?"
    r"(?:(Z)|([+-])([0-9]{2}):([0-9]{2}))"
)
PG_RESTORE_NAMES = ("pg_restore.exe", "pg_restore")
# Debian installs its PostgreSQL programs as links to one wrapper that runs the program named
# by the link, of the newest installed version.
DEBIAN_WRAPPER = ("postgresql-common", "pg_wrapper")
INTERRUPTING = ("SIGTERM", "SIGHUP", "SIGINT")
POSTGRES_FAILED = "PostgreSQL could not read the complete backup."
POSTGRES_EXIT_WAIT = 60


class CheckFailed(Exception):
    """A named check failed; the message is its sentence."""


class Interrupted(BaseException):
    """The review was ended by a signal (the terminal closed, the session ended)."""


def require(condition, reason):
    if not condition:
        raise CheckFailed(reason)


def backup_date(text):
    """The backup date as an aware datetime, or None when `text` is not in the one accepted
    form or names no real instant."""
    if not isinstance(text, str):
        return None
    match = BACKUP_DATE.fullmatch(text)
    if not match:
        return None
    year, month, day, hour, minute = (int(match.group(n)) for n in range(1, 6))
    second = int(match.group(6) or 0)
    micro = int((match.group(7) or "0").ljust(9, "0")[:6])
    if match.group(8):
        zone = datetime.timezone.utc
    else:
        hours, minutes = int(match.group(10)), int(match.group(11))
        if hours > 23 or minutes > 59:
            return None
        offset = datetime.timedelta(hours=hours, minutes=minutes)
        zone = datetime.timezone(-offset if match.group(9) == "-" else offset)
    try:
        return datetime.datetime(year, month, day, hour, minute, second, micro, tzinfo=zone)
    except ValueError:
        return None


def _load_crypto():
    # Only the module shipped beside this script is trusted. The folder above the kit is
    # wherever the administrator unpacked it (often a downloads folder), so a backup-crypto.py
    # found there is never run.
    here = os.path.dirname(os.path.realpath(__file__))
    path = os.path.join(here, "backup-crypto.py")
    if not os.path.isfile(path):
        raise CheckFailed("backup-crypto.py must be in the same folder as review.py.")
    sys.dont_write_bytecode = True
    spec = importlib.util.spec_from_file_location("quillmar_backup_crypto", path)
    module = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(module)
    except ModuleNotFoundError as error:
        if (error.name or "").split(".")[0] != "cryptography":
            raise
        raise CheckFailed("The Python package cryptography is needed to open the backup.") from None
    return module


def _is_check(error, crypto):
    return isinstance(error, CheckFailed) or (
        crypto is not None and isinstance(error, crypto.BackupError)
    )


def _open_to_read(path, refused):
    """Opens a file to read without ever waiting on it: a FIFO, socket, device or folder is
    refused with the caller's sentence; only a regular file is read, in blocking mode."""
    flags = os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOCTTY", 0)
    try:
        fd = os.open(path, flags | getattr(os, "O_BINARY", 0))
    except OSError as error:
        if error.errno in (errno.ENXIO, errno.EOPNOTSUPP):
            raise CheckFailed(refused) from None
        raise
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise CheckFailed(refused)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def space(folder, size):
    require(
        shutil.disk_usage(folder).free >= size + RESERVE,
        "Insufficient space for protected backup verification.",
    )


def _fields(line):
    text = line.decode("utf-8", "surrogateescape")
    if text.endswith("\n"):
        text = text[:-1]
    if text.endswith("\r"):
        text = text[:-1]
    return text


def _uuid_or_none(text):
    try:
        return uuid.UUID(text)
    except ValueError:
        return None


def snapshot(lines, school, node):
    wanted = set(REQUIRED) | {CAMPUS}
    met = set()
    counts = {table: 0 for table in REQUIRED}
    unresolved = {}
    schools = set()
    nodes = []
    campuses = None
    table, columns, reading = None, None, False

    def outstanding(kind):
        unresolved[kind] = unresolved.get(kind, 0) + 1

    for line in lines:
        if table is None:
            if not line.startswith(b"COPY "):
                continue
            match = COPY_LINE.fullmatch(line.decode("utf-8", "surrogateescape"))
            require(match, "Unrecognised COPY layout. Keep the source and request an assisted review.")
            name, columns = match.group(1), match.group(2).split(", ")
            require(name not in met, "Repeated table section.")
            met.add(name)
            table, reading = name, name in wanted
            if name == CAMPUS:
                campuses = []
            continue

        row = _fields(line)
        if row == "\\.":
            table = None
            continue
        if not reading:
            continue
        values = row.split("\t")
        require(len(values) == len(columns), "Incomplete backup row.")
        record = dict(zip(columns, values))
        schema_ok = all(
            key in record
            for key in {
                "schools_school": ("id",),
                "edge_sync_schooledgenode": ("id", "school_id", "node_uuid"),
                CAMPUS: ("id", "school_id"),
                "edge_sync_syncoutboxevent": ("status",),
                "edge_sync_syncconflict": ("status",),
                "edge_sync_syncfileupload": ("status",),
            }.get(table, ())
        )
        require(schema_ok, "The backup lacks a complete supported 1.x schema.")
        if table == CAMPUS:
            if record["school_id"] == school:
                campuses.append(record["id"])
            continue
        counts[table] += 1
        if "school_id" in record:
            require(record["school_id"] == school, "The backup contains records for another school.")
        if table == "schools_school":
            schools.add(record["id"])
        elif table == "edge_sync_schooledgenode":
            if record["school_id"] == school and _uuid_or_none(record["node_uuid"]) == node:
                nodes.append(record["id"])
        elif table == "edge_sync_syncoutboxevent":
            status = record["status"]
            if status in OUTBOX_STATES:
                outstanding(status)
            elif status != "completed":
                outstanding("unknownStatus")
        elif table == "edge_sync_syncconflict":
            if record["status"] not in SETTLED_CONFLICTS:
                outstanding("openConflicts")
        elif table == "edge_sync_edgelocalonlychange":
            outstanding("localOnly")
        elif table == "edge_sync_syncfileupload":
            if record["status"] != "uploaded":
                outstanding("outstandingFiles")

    require(
        table is None and all(name in met for name in REQUIRED),
        "The backup lacks a complete supported 1.x schema.",
    )
    require(
        schools == {school} and len(nodes) == 1,
        "Backup identity differs from the enrolled school or node.",
    )
    records = {name: counts[name] for name in sorted(REQUIRED)}
    return records, unresolved, (sorted(campuses) if campuses is not None else None)


def _read_limited(archive, info, limit, reason):
    # The declared size is only a first hint: the read itself is bounded.
    require(info.file_size <= limit, reason)
    with archive.open(info) as member:
        data = member.read(limit + 1)
    require(len(data) <= limit, reason)
    return data


def _checksum_list(archive, members):
    names = [info.filename for info in members]
    require(len(set(names)) == len(names), "Duplicate archive member.")
    require(CHECKSUMS in names, "Incomplete checksum inventory.")
    info = archive.getinfo(CHECKSUMS)
    data = _read_limited(archive, info, CHECKSUM_LIMIT, "Unusually large checksum inventory.")
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise CheckFailed("Invalid checksum list.") from None
    listed = []
    for line in text.split("\n"):
        line = line[:-1] if line.endswith("\r") else line
        if not line:
            continue
        digest, separator, name = line.partition("  ")
        require(separator and DIGEST.fullmatch(digest) and name, "Invalid checksum list.")
        listed.append((digest, name))
    listed_names = [name for _, name in listed]
    require(len(set(listed_names)) == len(listed_names), "Invalid checksum list.")
    require(
        set(listed_names) == set(names) - {CHECKSUMS}, "Incomplete checksum inventory."
    )
    require(
        all(name in listed_names for name in (DUMP, MANIFEST, CONFIG)),
        "Incomplete recovery package.",
    )
    return listed


def _manifest(archive, school, node):
    data = _read_limited(archive, archive.getinfo(MANIFEST), MANIFEST_LIMIT, "Invalid recovery manifest.")
    try:
        manifest = json.loads(data.decode("utf-8-sig"))
    except (UnicodeDecodeError, ValueError):
        raise CheckFailed("Invalid recovery manifest.") from None
    require(isinstance(manifest, dict), "Invalid recovery manifest.")
    school_id = manifest.get("school_id")
    require(
        isinstance(school_id, str) or (isinstance(school_id, int) and not isinstance(school_id, bool)),
        "Invalid recovery manifest.",
    )
    node_id = manifest.get("node_id")
    require(isinstance(node_id, str) and _uuid_or_none(node_id), "Invalid recovery manifest.")
    created = manifest.get("created_at")
    require(backup_date(created) is not None, "Backup date is missing or unrecognised.")
    version = manifest.get("version")
    require(
        manifest.get("format") == "quillmar-school-encrypted-disaster-recovery"
        and type(version) is int
        and version == 1
        and manifest.get("includes_desktop_database") is True,
        "Unsupported recovery archive.",
    )
    backup_school, backup_node = str(school_id), uuid.UUID(node_id)
    require(
        backup_school == school and backup_node == node,
        "The supplied backup belongs to a different installation.",
    )
    return backup_school, str(backup_node), created


def _copy_checked(archive, name, copy_to, folder):
    digest = hashlib.sha256()
    out = None
    try:
        if copy_to:
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
            out = os.fdopen(os.open(copy_to, flags, 0o600), "wb")
        with archive.open(name) as member:
            while True:
                piece = member.read(CHUNK)
                if not piece:
                    break
                digest.update(piece)
                if out:
                    # The archive's declared size is not trusted: the space is checked as the
                    # dump grows.
                    space(folder, len(piece))
                    out.write(piece)
    except zipfile.BadZipFile:
        raise CheckFailed("A backup member failed verification.") from None
    finally:
        if out:
            out.close()
    return digest.hexdigest()


def _pg_environment():
    return {
        key: value
        for key, value in os.environ.items()
        if not key.upper().startswith("PG") and not key.upper().startswith("ZOLT_")
    }


class _DumpLines:
    """The lines of pg_restore's output, each read bounded; `ended` once all of it was read."""

    def __init__(self, stream):
        self.stream = stream
        self.ended = False

    def __iter__(self):
        while True:
            line = self.stream.readline(LINE_LIMIT + 1)
            if not line:
                self.ended = True
                return
            require(len(line) <= LINE_LIMIT, "Large record requires assisted verification.")
            yield line


def _restore_succeeded(process):
    try:
        return process.wait(timeout=POSTGRES_EXIT_WAIT) == 0
    except subprocess.TimeoutExpired:
        return False


def verify(package, pg_restore, work, school, node, progress, crypto):
    # The package is the administrator's choice: anything but a file is refused before a read.
    with _open_to_read(package, NOT_A_BACKUP) as held:
        space(work, os.fstat(held.fileno()).st_size)
    before = crypto._sha256(package)
    progress("Authenticating the encrypted backup")
    plain = os.path.join(work, "backup.zip")
    crypto.decrypt_file(package, plain)

    with zipfile.ZipFile(plain) as archive:
        members = archive.infolist()
        listed = _checksum_list(archive, members)
        backup_school, backup_node, created = _manifest(archive, school, node)
        space(work, archive.getinfo(DUMP).file_size)
        dump = os.path.join(work, "school.dump")
        for position, (digest, name) in enumerate(listed, start=1):
            progress(f"Verifying backup files {position}/{len(listed)}")
            actual = _copy_checked(archive, name, dump if name == DUMP else None, work)
            require(actual == digest, "A backup member failed verification.")

    progress("Reading school identity and transaction counts from the database dump")
    process = subprocess.Popen(
        [pg_restore, "--data-only", "--no-owner", "--no-privileges", "--file=-", dump],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        env=_pg_environment(),
    )
    try:
        lines = _DumpLines(process.stdout)
        try:
            records, unresolved, campuses = snapshot(lines, school, node)
        except CheckFailed:
            # A dump that pg_restore could not read in full (damaged, empty, or newer than the
            # program) ends its output early; that, not the missing tables, is the cause.
            if lines.ended:
                require(_restore_succeeded(process), POSTGRES_FAILED)
            raise
        process.stdout.close()
        require(_restore_succeeded(process), POSTGRES_FAILED)
    except BaseException:
        process.kill()
        process.wait()
        raise

    require(crypto._sha256(package) == before, "The encrypted archive changed during review.")
    names = [name for _, name in listed]
    return {
        "format": REPORT_FORMAT,
        "school": backup_school,
        "node": backup_node,
        "reviewed": datetime.datetime.now(datetime.timezone.utc).isoformat(),
        "backupCreated": created,
        "backupSha256": before,
        "mediaFiles": sum(1 for name in names if name.startswith("media/")),
        "privateFiles": sum(1 for name in names if name.startswith("private/")),
        "records": records,
        "unresolved": unresolved,
        "campusIds": campuses,
    }


def _make_private(folder):
    if os.name != "nt":
        return  # mkdtemp already made it readable by this user only
    import ctypes

    buffer = ctypes.create_unicode_buffer(32768)
    require(ctypes.windll.kernel32.GetSystemDirectoryW(buffer, 32768), "Windows directory unavailable.")
    system = buffer.value
    require(system, "Windows directory unavailable.")
    who = subprocess.run(
        [os.path.join(system, "whoami.exe"), "/user", "/fo", "csv", "/nh"],
        capture_output=True, text=True, check=False,
    )
    found = re.search(r'"(S-1-[^"]+)"', who.stdout or "")
    require(found, "Windows user identity unavailable.")
    subprocess.run(
        [os.path.join(system, "icacls.exe"), folder, "/inheritance:r", "/grant:r",
         f"*{found.group(1)}:(OI)(CI)F"],
        capture_output=True, check=True,
    )


def _publish(report_path, report):
    text = json.dumps(report, indent=2, ensure_ascii=True)
    folder = os.path.dirname(os.path.abspath(report_path))
    fd, temp = tempfile.mkstemp(dir=folder, prefix=".legacy-review-", suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as out:
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
        try:
            # A second link never replaces another run's report.
            os.link(temp, report_path)
        except FileExistsError:
            raise CheckFailed("Choose a new report filename.") from None
    finally:
        os.unlink(temp)


def _report_place_usable(path):
    """The report can be created there: a name in an existing folder that this user can write."""
    if not path or path.endswith(("/", os.sep)) or os.path.lexists(path):
        return False
    folder = os.path.dirname(os.path.abspath(path))
    return os.path.isdir(folder) and os.access(folder, os.W_OK | os.X_OK)


def _approved_pg_restore(given):
    """The program to run for the administrator's pg_restore path, or None. Links are followed:
    the program itself must be named pg_restore, or be Debian's wrapper reached through a link
    named pg_restore, which is then run through that link (the wrapper goes by its name)."""
    resolved = os.path.realpath(given)
    if not os.path.isfile(resolved):
        return None
    if os.path.basename(resolved).lower() in PG_RESTORE_NAMES:
        return resolved
    folder, name = os.path.split(resolved)
    if (os.path.basename(folder), name) == DEBIAN_WRAPPER and os.path.basename(given).lower() in PG_RESTORE_NAMES:
        return os.path.abspath(given)
    return None


def _stop_on_signals():
    """Turns the interrupting signals into Interrupted, once: a second signal while the review
    cleans up is ignored so that the cleanup finishes."""
    state = {"stopping": False}

    def interrupt(number, frame):
        if state["stopping"]:
            return
        state["stopping"] = True
        raise Interrupted(signal.Signals(number).name)

    if threading.current_thread() is threading.main_thread():  # only there can Python catch them
        for name in INTERRUPTING:
            if hasattr(signal, name):
                signal.signal(getattr(signal, name), interrupt)

    def stopping():
        state["stopping"] = True

    return stopping


def _signals_held():
    """Holds the interrupting signals while a step must not be split (POSIX only)."""
    names = [getattr(signal, n) for n in INTERRUPTING if hasattr(signal, n)]
    if not hasattr(signal, "pthread_sigmask"):
        return None
    return signal.pthread_sigmask(signal.SIG_BLOCK, names)


def _node(text):
    try:
        return uuid.UUID(text)
    except ValueError:
        raise argparse.ArgumentTypeError("must be a UUID") from None


def main(argv=None):
    parser = argparse.ArgumentParser(description="Verify a Quillmar School 1.x encrypted backup.")
    parser.add_argument("package", help="the encrypted backup package")
    parser.add_argument("--pg-restore", required=True, help="the approved pg_restore program")
    parser.add_argument("--school", required=True, help="EDGE_SCHOOL_ID from the installation review")
    parser.add_argument("--node", required=True, type=_node, help="EDGE_NODE_ID from the installation review")
    parser.add_argument("--report", required=True, help="the report file to create")
    args = parser.parse_args(argv)

    crypto = None
    work = None
    publishing = None
    stopping = _stop_on_signals()
    try:
        crypto = _load_crypto()
        require(_report_place_usable(args.report), "Choose a new report filename.")
        pg_restore = _approved_pg_restore(args.pg_restore)
        require(pg_restore, "Select the approved pg_restore executable.")
        passphrase = getpass.getpass("Legacy backup recovery passphrase: ")
        require(len(passphrase) >= 12, "A recovery passphrase is required.")
        # A signal between making the folder and remembering it would leave it behind.
        held = _signals_held()
        try:
            work = tempfile.mkdtemp(prefix="quillmar-migration-")
        finally:
            if held is not None:
                signal.pthread_sigmask(signal.SIG_SETMASK, held)
        _make_private(work)

        def progress(text):
            print(text, flush=True)

        previous = os.environ.get(crypto.PASSPHRASE_VARIABLE)
        os.environ[crypto.PASSPHRASE_VARIABLE] = passphrase
        try:
            report = verify(
                os.path.realpath(args.package), pg_restore, work, args.school, args.node,
                progress, crypto,
            )
        finally:
            if previous is None:
                os.environ.pop(crypto.PASSPHRASE_VARIABLE, None)
            else:
                os.environ[crypto.PASSPHRASE_VARIABLE] = previous
        # Once the report is published the review has succeeded: a signal then waits until the
        # command has said so, and ends nothing.
        publishing = _signals_held()
        _publish(args.report, report)
        print("Verified archive. Review the report in Desktop 2.0 and keep the legacy school available.", flush=True)
        return 0
    except BaseException as error:  # an interruption stops the review like any failure
        stopping()
        print(STOPPED, file=sys.stderr)
        if _is_check(error, crypto) or isinstance(error, OSError):
            print(str(error), file=sys.stderr)
        sys.stderr.flush()
        return 1
    finally:
        stopping()
        if work:
            shutil.rmtree(work, ignore_errors=True)
        if publishing is not None:
            signal.pthread_sigmask(signal.SIG_SETMASK, publishing)


if __name__ == "__main__":
    sys.exit(main())
