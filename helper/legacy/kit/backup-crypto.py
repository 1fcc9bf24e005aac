#!/usr/bin/env python3
"""Quillmar School encrypted backup packages (.zoltbackup).

A package is MAGIC, a four-byte big-endian header length, a JSON header, the recovery ZIP
encrypted with AES-256-GCM and the 16-byte tag. The key comes from PBKDF2-HMAC-SHA256 over the
passphrase in ZOLT_BACKUP_PASSPHRASE (never on a command line), with a fresh salt per package.

Commands:
  pack-encrypt SOURCE_FOLDER TARGET_FILE
  decrypt-extract SOURCE_PACKAGE DESTINATION_FOLDER
  verify-cloud-export SOURCE_ZIP SCHOOL_ID
"""

import argparse
import base64
import binascii
import errno
import hashlib
import json
import os
import shutil
import stat
import struct
import sys
import tempfile
import zipfile

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

MAGIC = b"ZOLTDR01"
ITERATIONS = 600_000
CHUNK_SIZE = 1_048_576

MIN_ITERATIONS = 300_000
# A header may ask for more work than the default, but not for so much that opening a damaged
# or hostile package would keep the computer busy for hours.
MAX_ITERATIONS = 10_000_000
SALT_SIZE = 16
NONCE_SIZE = 12
TAG_SIZE = 16
HEADER_MIN = 32
HEADER_MAX = 16_384
CIPHER = "AES-256-GCM"
KDF = "PBKDF2-HMAC-SHA256"
PASSPHRASE_VARIABLE = "ZOLT_BACKUP_PASSPHRASE"
CHECKSUMS = "SHA256SUMS.txt"
CLOUD_MANIFEST_LIMIT = 1_048_576
NOT_A_BACKUP = "This is not a Quillmar School encrypted backup."


class BackupError(Exception):
    """A check failed; the message is the sentence to show."""


def _open_to_read(path, refused, limit=None, follow_links=True):
    """Opens a file to read without ever waiting on it: a FIFO, socket, device or folder, a
    link when links are not followed, and a file over `limit` bytes are refused with the
    caller's sentence. Only a regular file is read, in blocking mode."""
    flags = os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOCTTY", 0)
    if not follow_links:
        flags |= getattr(os, "O_NOFOLLOW", 0)
    try:
        fd = os.open(path, flags | getattr(os, "O_BINARY", 0))
    except OSError as error:
        if error.errno in (errno.ELOOP, errno.ENXIO, errno.EOPNOTSUPP):
            raise BackupError(refused) from None
        raise
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or (limit is not None and info.st_size > limit):
            raise BackupError(refused)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def _sha256(path, refused=NOT_A_BACKUP):
    digest = hashlib.sha256()
    with _open_to_read(path, refused) as source:
        while True:
            piece = source.read(CHUNK_SIZE)
            if not piece:
                return digest.hexdigest()
            digest.update(piece)


def _passphrase():
    value = os.environ.get(PASSPHRASE_VARIABLE, "")
    if len(value) < 12:
        raise BackupError("The recovery passphrase must contain at least 12 characters.")
    return value


def _derive_key(passphrase, salt, iterations):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=iterations)
    return kdf.derive(passphrase.encode("utf-8"))


def _create_new(path):
    """Opens a new file for writing that only this user can read; an existing one is an error."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
    flags |= getattr(os, "O_NOFOLLOW", 0)
    return os.fdopen(os.open(path, flags, 0o600), "wb")


def _relative_member(name):
    """The member path with forward slashes, or None when it is absolute or climbs out."""
    path = name.replace("\\", "/")
    if not path or path.startswith("/") or (len(path) > 1 and path[1] == ":"):
        return None
    parts = path.split("/")
    if any(part == ".." for part in parts) or all(part in ("", ".") for part in parts):
        return None
    return path


def _files_below(folder):
    """Every file below the folder as (relative path with forward slashes, full path), in path order."""
    found = []
    for current, folders, files in os.walk(folder):
        folders.sort()
        for name in files:
            full = os.path.join(current, name)
            found.append((os.path.relpath(full, folder).replace(os.sep, "/"), full))
    found.sort(key=lambda item: item[0])
    return found


def _write_checksums(folder):
    lines = [
        f"{_sha256(full, f'Backup member is not a regular file: {relative}')}  {relative}\n"
        for relative, full in _files_below(folder)
        if os.path.basename(relative) != CHECKSUMS
    ]
    target = os.path.join(folder, CHECKSUMS)
    fd, temp = tempfile.mkstemp(dir=folder, prefix=".checksums-", suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as out:
            out.writelines(lines)
        os.replace(temp, target)
    finally:
        if os.path.exists(temp):
            os.unlink(temp)


def _zip_directory(folder, target):
    _write_checksums(folder)
    with _create_new(target) as raw, zipfile.ZipFile(
        raw, "w", compression=zipfile.ZIP_DEFLATED, allowZip64=True
    ) as archive:
        for relative, full in _files_below(folder):
            info = zipfile.ZipInfo.from_file(full, relative)
            info.compress_type = zipfile.ZIP_DEFLATED
            with _open_to_read(full, f"Backup member is not a regular file: {relative}") as source:
                with archive.open(info, "w") as member:
                    shutil.copyfileobj(source, member, CHUNK_SIZE)


def _header(salt, nonce, iterations=ITERATIONS):
    header = {
        "cipher": CIPHER,
        "iterations": iterations,
        "kdf": KDF,
        "nonce": base64.b64encode(nonce).decode("ascii"),
        "salt": base64.b64encode(salt).decode("ascii"),
    }
    return json.dumps(header, sort_keys=True, separators=(",", ":")).encode("utf-8")


def encrypt_file(source, target):
    salt = os.urandom(SALT_SIZE)
    nonce = os.urandom(NONCE_SIZE)
    header = _header(salt, nonce)
    prefix = MAGIC + struct.pack(">I", len(header)) + header
    key = _derive_key(_passphrase(), salt, ITERATIONS)
    encryptor = Cipher(algorithms.AES(key), modes.GCM(nonce)).encryptor()
    encryptor.authenticate_additional_data(prefix)

    partial = target + ".partial"
    created = False
    try:
        # Another run's partial file makes this fail, and is left to that run.
        with _create_new(partial) as out:
            created = True
            out.write(prefix)
            with _open_to_read(source, NOT_A_BACKUP) as plain:
                while True:
                    piece = plain.read(CHUNK_SIZE)
                    if not piece:
                        break
                    out.write(encryptor.update(piece))
            out.write(encryptor.finalize())
            out.write(encryptor.tag)
            out.flush()
            os.fsync(out.fileno())
        # A new link never replaces a backup that appeared meanwhile.
        try:
            os.link(partial, target)
        except FileExistsError:
            raise BackupError(f"Backup already exists: {target}") from None
    finally:
        if created and os.path.lexists(partial):
            os.unlink(partial)


def _strict_base64(text, size):
    if not isinstance(text, str):
        raise BackupError("The backup header is invalid.")
    try:
        value = base64.b64decode(text.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError, ValueError):
        raise BackupError("The backup header is invalid.") from None
    if len(value) != size or base64.b64encode(value).decode("ascii") != text:
        raise BackupError("The backup header is invalid.")
    return value


def _read_exactly(source, size):
    data = source.read(size)
    return data if len(data) == size else None


def decrypt_file(source, target):
    with _open_to_read(source, NOT_A_BACKUP) as package:
        total = os.fstat(package.fileno()).st_size
        if package.read(len(MAGIC)) != MAGIC:
            raise BackupError(NOT_A_BACKUP)
        length_field = _read_exactly(package, 4)
        if length_field is None:
            raise BackupError("The backup header is incomplete.")
        length = struct.unpack(">I", length_field)[0]
        if not HEADER_MIN <= length <= HEADER_MAX:
            raise BackupError("The backup header is invalid.")
        header_bytes = _read_exactly(package, length)
        if header_bytes is None:
            raise BackupError("The encrypted backup is incomplete.")
        try:
            header = json.loads(header_bytes.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise BackupError("The backup header is invalid.") from None
        if not isinstance(header, dict):
            raise BackupError("The backup header is invalid.")
        salt = _strict_base64(header.get("salt"), SALT_SIZE)
        nonce = _strict_base64(header.get("nonce"), NONCE_SIZE)
        iterations = header.get("iterations")
        if isinstance(iterations, bool) or not isinstance(iterations, int):
            raise BackupError("The backup header is invalid.")
        if header.get("cipher") != CIPHER or not MIN_ITERATIONS <= iterations <= MAX_ITERATIONS:
            raise BackupError("The backup uses an unsupported security profile.")

        prefix_size = len(MAGIC) + 4 + length
        ciphertext_size = total - prefix_size - TAG_SIZE
        if ciphertext_size < 1:
            raise BackupError("The encrypted backup is incomplete.")
        package.seek(total - TAG_SIZE)
        tag = _read_exactly(package, TAG_SIZE)
        if tag is None:
            raise BackupError("The encrypted backup is truncated.")
        package.seek(prefix_size)

        key = _derive_key(_passphrase(), salt, iterations)
        decryptor = Cipher(algorithms.AES(key), modes.GCM(nonce, tag)).decryptor()
        decryptor.authenticate_additional_data(MAGIC + length_field + header_bytes)

        out = _create_new(target)
        try:
            with out:
                left = ciphertext_size
                while left:
                    piece = package.read(min(CHUNK_SIZE, left))
                    if not piece:
                        raise BackupError("The encrypted backup is truncated.")
                    left -= len(piece)
                    out.write(decryptor.update(piece))
                out.write(decryptor.finalize())
                out.flush()
                os.fsync(out.fileno())
        except BaseException:
            # No unauthenticated plaintext is left behind.
            if os.path.lexists(target):
                os.unlink(target)
            raise


def _unsafe_entry():
    return BackupError("The backup contains an unsafe archive entry.")


def _safe_extract(archive_path, destination):
    parent = os.path.dirname(os.path.abspath(destination))
    os.makedirs(parent, exist_ok=True)
    # An existing destination is refused as it is: it may be another run's finished restore.
    # Only the folder this call made is removed again when the extraction fails.
    os.mkdir(destination, 0o700)
    try:
        _extract_into(archive_path, destination)
    except BaseException:
        shutil.rmtree(destination, ignore_errors=True)
        raise


def _extract_into(archive_path, destination):
    with zipfile.ZipFile(archive_path) as archive:
        entries = archive.infolist()
        for entry in entries:
            mode = entry.external_attr >> 16
            if _relative_member(entry.filename) is None or stat.S_ISLNK(mode):
                raise _unsafe_entry()
        for entry in entries:
            relative = _relative_member(entry.filename)
            full = os.path.join(destination, *[p for p in relative.split("/") if p not in ("", ".")])
            if entry.is_dir():
                os.makedirs(full, 0o700, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(full), 0o700, exist_ok=True)
            with archive.open(entry) as source, _create_new(full) as out:
                shutil.copyfileobj(source, out, CHUNK_SIZE)

    checksums = os.path.join(destination, CHECKSUMS)
    if not os.path.isfile(checksums) or os.path.islink(checksums):
        raise BackupError("The backup checksum manifest is missing.")
    missing = "The backup checksum manifest is missing."
    with _open_to_read(checksums, missing, follow_links=False) as listing:
        for line in listing.read().decode("utf-8").splitlines():
            if not line:
                continue
            digest, _, listed = line.partition("  ")
            relative = _relative_member(listed)
            if relative is None:
                raise _unsafe_entry()
            full = os.path.join(destination, *[p for p in relative.split("/") if p not in ("", ".")])
            if not os.path.isfile(full) or os.path.islink(full):
                raise BackupError(f"Backup member is missing: {listed}")
            if _sha256(full, f"Backup member is missing: {listed}") != digest:
                raise BackupError(f"Backup member failed integrity verification: {listed}")


def pack_encrypt(source, target):
    if os.path.lexists(target):
        raise BackupError(f"Backup already exists: {target}")
    # A passphrase that will be refused stops the command before the checksum list is written.
    _passphrase()
    work = tempfile.mkdtemp(prefix="quillmar-backup-")
    try:
        archive = os.path.join(work, "recovery.zip")
        _zip_directory(source, archive)
        encrypt_file(archive, target)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def decrypt_extract(source, destination):
    # The decrypted archive only ever lives in a private folder of this run. A destination
    # that fails to extract is removed by _safe_extract, and only when it made it.
    work = tempfile.mkdtemp(prefix="quillmar-backup-")
    try:
        archive = os.path.join(work, "recovery.zip")
        decrypt_file(source, archive)
        _safe_extract(archive, destination)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def verify_cloud_export(source, school_id):
    invalid = "Cloud tenant export format or school identity is invalid."
    with _open_to_read(source, invalid) as raw, zipfile.ZipFile(raw) as archive:
        try:
            info = archive.getinfo("manifest.json")
        except KeyError:
            raise BackupError(invalid) from None
        with archive.open(info) as raw:
            text = raw.read(CLOUD_MANIFEST_LIMIT + 1)
        if len(text) > CLOUD_MANIFEST_LIMIT:
            raise BackupError(invalid)
        try:
            manifest = json.loads(text.decode("utf-8-sig"))
        except (UnicodeDecodeError, ValueError):
            raise BackupError(invalid) from None
        school = manifest.get("school") if isinstance(manifest, dict) else None
        version = manifest.get("version") if isinstance(manifest, dict) else None
        if (
            not isinstance(manifest, dict)
            or manifest.get("format") != "quillmar-school-tenant-recovery"
            or isinstance(version, bool)
            or version != 1
            or not isinstance(school, dict)
            or str(school.get("id")) != str(school_id)
        ):
            raise BackupError(invalid)
        members = manifest.get("members_sha256")
        if not isinstance(members, dict) or not members:
            raise BackupError("Cloud tenant export has no checksum manifest.")
        for name, expected in members.items():
            if _relative_member(name) is None:
                raise BackupError("Cloud tenant export contains an unsafe member path.")
            digest = hashlib.sha256()
            try:
                with archive.open(name) as member:
                    while True:
                        piece = member.read(CHUNK_SIZE)
                        if not piece:
                            break
                        digest.update(piece)
            except (KeyError, zipfile.BadZipFile):
                raise BackupError(f"Cloud tenant export checksum failed: {name}") from None
            if digest.hexdigest() != expected:
                raise BackupError(f"Cloud tenant export checksum failed: {name}")


def main(argv=None):
    parser = argparse.ArgumentParser(description="Quillmar School encrypted backup packages")
    commands = parser.add_subparsers(dest="command", required=True)
    pack = commands.add_parser("pack-encrypt", help="write a folder as a new encrypted package")
    pack.add_argument("source")
    pack.add_argument("target")
    extract = commands.add_parser("decrypt-extract", help="open a package into a new folder")
    extract.add_argument("source")
    extract.add_argument("destination")
    cloud = commands.add_parser("verify-cloud-export", help="check a cloud tenant export")
    cloud.add_argument("source")
    cloud.add_argument("school")
    args = parser.parse_args(argv)
    try:
        if args.command == "pack-encrypt":
            pack_encrypt(os.path.realpath(args.source), os.path.realpath(args.target))
        elif args.command == "decrypt-extract":
            decrypt_extract(os.path.realpath(args.source), os.path.realpath(args.destination))
        else:
            verify_cloud_export(os.path.realpath(args.source), args.school)
    except Exception as error:  # every failure ends the command with its message
        print(str(error) or type(error).__name__, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
