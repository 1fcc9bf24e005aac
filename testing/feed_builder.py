#!/usr/bin/python3
"""Builds signed test feeds for the runtime helper: signing certificates, component ZIPs and
catalogs signed with `openssl cms`. Everything is made at test time into folders the caller
owns; no key is ever committed.

    feed_builder.py signers DIR [--trusted BASE]
        makes a signing CA and the signers "signer", "other", "expired" and "future" (PEM, key
        beside each) and prints their pins; with --trusted, BASE.pem/BASE.key (the build's
        test signer, whose pin test builds carry) is the "signer"
    feed_builder.py component NAME VERSION SEQUENCE SOURCE_DIR OUT_DIR
        zips SOURCE_DIR as NAME-<SHA>.zip into OUT_DIR and prints the component record
    feed_builder.py zip ENTRIES_JSON OUT_ZIP
        writes a ZIP from raw entries [{name, text|file, mode?, link?}] (attack archives)
    feed_builder.py sign CATALOG OUT_P7S SIGNER_BASENAME [SIGNER_BASENAME ...]
        signs the exact bytes of CATALOG (detached, DER, SHA-256) with each signer
    feed_builder.py tree KIND OUT_DIR [--backend-program PATH] [--postgres-major N]
        assembles a component's files: portal, backend, postgres (Debian's PostgreSQL), or
        small-postgres (a few stand-in files for fast tests)
    feed_builder.py feed OUT_DIR SIGNERS_DIR --postgres real|small [--backend-program PATH]
             [--cache DIR] [--channel C] [--expires T] [--trusted BASE]
        a complete feed (three components, manifest.json, manifest.p7s); prints a summary
"""

import fcntl
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile

SIGNERS = {
    # name: (start, end) in openssl ca form; None for "now" and ten years.
    "signer": None,
    "other": None,
    "expired": ("20200101000000Z", "20210101000000Z"),
    "future": ("20900101000000Z", "20910101000000Z"),
}

CA_CONFIG = """
[ ca ]
default_ca = test
[ test ]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
email_in_dn = no
copy_extensions = none
[ any ]
commonName = supplied
[ signing ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
"""


def _openssl(*args, cwd=None, data=None):
    return subprocess.run(["openssl", *args], cwd=cwd, check=True, input=data,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest().upper()


def certificate_pin(pem_path):
    der = _openssl("x509", "-in", pem_path, "-outform", "DER")
    return hashlib.sha256(der).hexdigest().upper()


def make_signers(out_dir, trusted=None):
    """A signing CA and four signers; returns {name: pin}. Keeps what already exists. With
    `trusted` (the base name of a certificate and key the build made, whose pin test builds
    carry), that pair is the "signer". Test processes run at once: one makes, the others wait."""
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _make_signers_locked(out_dir, trusted)


def _make_signers_locked(out_dir, trusted):
    if not all(os.path.exists(os.path.join(out_dir, n + ".pem")) for n in SIGNERS):
        with tempfile.TemporaryDirectory(dir=out_dir) as work:
            ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
            _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "3650",
                     "-subj", "/CN=Quillmar School Desktop test signing CA", cwd=work)
            with open(os.path.join(work, "ca.cnf"), "w", encoding="ascii") as f:
                f.write(CA_CONFIG)
            open(os.path.join(work, "index.txt"), "w").close()
            with open(os.path.join(work, "serial"), "w", encoding="ascii") as f:
                f.write("1000\n")
            for name, dates in SIGNERS.items():
                _openssl("req", "-new", *ec, "-keyout", name + ".key", "-out", name + ".csr",
                         "-subj", "/CN=Quillmar School Desktop test " + name, cwd=work)
                validity = ["-startdate", dates[0], "-enddate", dates[1]] if dates else \
                    ["-days", "3650"]
                _openssl("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile",
                         "ca.key", "-in", name + ".csr", "-out", name + ".pem", "-extensions",
                         "signing", "-notext", *validity, cwd=work)
            for name in ["ca"] + list(SIGNERS):
                for ext in (".pem", ".key"):
                    os.replace(os.path.join(work, name + ext), os.path.join(out_dir, name + ext))
    if trusted and os.path.exists(trusted + ".pem") and os.path.exists(trusted + ".key"):
        for ext in (".pem", ".key"):
            target = os.path.join(out_dir, "signer" + ext)
            with open(trusted + ext, "rb") as f:
                data = f.read()
            if not os.path.exists(target) or open(target, "rb").read() != data:
                with open(target + ".new", "wb") as f:
                    f.write(data)
                os.replace(target + ".new", target)
    return {name: certificate_pin(os.path.join(out_dir, name + ".pem")) for name in SIGNERS}


def sign(catalog_path, out_path, signer_bases):
    """Signs with each signer; a base written "+<base>" only adds that certificate to the bag."""
    args = ["cms", "-sign", "-binary", "-md", "sha256", "-outform", "DER", "-in", catalog_path,
            "-out", out_path]
    for base in [b[1:] for b in signer_bases if b.startswith("+")]:
        args += ["-certfile", base + ".pem"]
    signer_bases = [b for b in signer_bases if not b.startswith("+")]
    if len(set(signer_bases)) != len(signer_bases):
        # One certificate cannot be added twice: carry each once, beside the signer entries.
        args += ["-nocerts"]
        for base in sorted(set(signer_bases)):
            args += ["-certfile", base + ".pem"]
    for base in signer_bases:
        args += ["-signer", base + ".pem", "-inkey", base + ".key"]
    _openssl(*args)


def _zip_info(name, mode):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.external_attr = (mode & 0xFFFF) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def zip_tree(source_dir, out_zip):
    """Zips the regular files under source_dir (sorted, deflated); returns the inventory."""
    files = []
    for top, dirs, names in os.walk(source_dir):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(top, name)
            rel = os.path.relpath(path, source_dir).replace(os.sep, "/")
            files.append((rel, path))
    files.sort()
    inventory = []
    with zipfile.ZipFile(out_zip, "w") as z:
        for rel, path in files:
            st = os.stat(path)
            mode = 0o100755 if st.st_mode & 0o111 else 0o100644
            with open(path, "rb") as f:
                data = f.read()
            z.writestr(_zip_info(rel, mode), data)
            inventory.append({"path": rel, "bytes": len(data),
                              "sha256": hashlib.sha256(data).hexdigest().upper()})
    return inventory


def zip_entries(entries, out_zip):
    """Raw entries, written as given: duplicates, links, odd names and folders included."""
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with zipfile.ZipFile(out_zip, "w") as z:
            for e in entries:
                if "link" in e:
                    z.writestr(_zip_info(e["name"], 0o120777), e["link"].encode())
                elif e["name"].endswith("/"):
                    z.writestr(_zip_info(e["name"], 0o40755), b"")
                else:
                    data = e["text"].encode() if "text" in e else open(e["file"], "rb").read()
                    z.writestr(_zip_info(e["name"], e.get("mode", 0o100644)), data)


def package(name, version, sequence, zip_path, inventory, out_dir):
    """Moves the ZIP to its feed name and returns the component record."""
    digest = sha256_file(zip_path)
    url = "%s-%s.zip" % (name, digest)
    target = os.path.join(out_dir, url)
    if os.path.abspath(zip_path) != os.path.abspath(target):
        shutil.copyfile(zip_path, target)
    deps = {"postgres": [], "backend": ["postgres"], "portal": ["backend"]}[name]
    return {"name": name, "version": version, "sequence": sequence, "url": url,
            "bytes": os.path.getsize(target), "sha256": digest, "dependencies": deps,
            "files": inventory}


def _write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def tree(kind, out_dir, backend_program=None, postgres_major=15):
    os.makedirs(out_dir, exist_ok=True)
    if kind == "portal":
        _write(os.path.join(out_dir, "desktop-trial.html"),
               b"<!doctype html><title>Quillmar School</title><script src=assets/app.js></script>")
        _write(os.path.join(out_dir, "favicon.ico"), b"\x00\x00\x01\x00")
        _write(os.path.join(out_dir, "assets", "app.js"), b"document.title = 'trial';\n" * 40)
        _write(os.path.join(out_dir, "assets", "app.css"), b"body { margin: 0 }\n")
        _write(os.path.join(out_dir, "licenses", "portal.txt"), b"Test portal licence.\n")
    elif kind == "backend":
        if backend_program:
            with open(backend_program, "rb") as f:
                _write(os.path.join(out_dir, "DidadEradavu"), f.read(), 0o755)
        else:
            _write(os.path.join(out_dir, "DidadEradavu"), b"#!/bin/sh\nexit 0\n", 0o755)
        _write(os.path.join(out_dir, "_internal", "backend.txt"), b"Test backend data.\n")
    elif kind == "small-postgres":
        for program in ("postgres", "initdb", "pg_ctl", "psql"):
            _write(os.path.join(out_dir, "bin", program), b"#!/bin/sh\nexit 0\n", 0o755)
        _write(os.path.join(out_dir, "lib", "plpgsql.so"), os.urandom(3000))
        _write(os.path.join(out_dir, "share", "postgres.bki"), b"# bootstrap\n" * 100)
        _write(os.path.join(out_dir, "share", "timezonesets", "Default"), b"UTC 0\n")
    elif kind == "postgres":
        base = "/usr/lib/postgresql/%d" % postgres_major
        for program in ("postgres", "initdb", "pg_ctl", "psql", "pg_dump", "pg_restore",
                        "pg_controldata"):
            shutil.copyfile(os.path.join(base, "bin", program),
                            _mkdir_for(os.path.join(out_dir, "bin", program)))
            os.chmod(os.path.join(out_dir, "bin", program), 0o755)
        for name in sorted(os.listdir(os.path.join(base, "lib"))):
            path = os.path.join(base, "lib", name)
            if name.endswith(".so") and os.path.isfile(path):
                shutil.copyfile(path, _mkdir_for(os.path.join(out_dir, "lib", name)))
        share = "/usr/share/postgresql/%d" % postgres_major
        for top, _, names in os.walk(share):
            for name in names:
                src = os.path.join(top, name)
                rel = os.path.relpath(src, share)
                # Links become the files they name: archives carry no links.
                shutil.copyfile(os.path.realpath(src), _mkdir_for(os.path.join(out_dir, "share", rel)))
    else:
        raise SystemExit("unknown tree kind " + kind)


def _mkdir_for(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    return path


def component(name, version, sequence, source_dir, out_dir):
    with tempfile.TemporaryDirectory(dir=out_dir) as work:
        zip_path = os.path.join(work, name + ".zip")
        inventory = zip_tree(source_dir, zip_path)
        return package(name, version, sequence, zip_path, inventory, out_dir)


def feed(out_dir, signers_dir, postgres="small", backend_program=None, cache=None,
         channel="stable", expires="2099-01-01T00:00:00Z", postgres_major=15, trusted=None):
    os.makedirs(out_dir, exist_ok=True)
    pins = make_signers(signers_dir, trusted)
    packages = []
    with tempfile.TemporaryDirectory(dir=out_dir) as work:
        postgres_kind = "postgres" if postgres == "real" else "small-postgres"
        for name, kind, version in (("postgres", postgres_kind, "%d.1.0" % postgres_major),
                                    ("backend", "backend", "2.1.0"),
                                    ("portal", "portal", "2.1.0")):
            cached = os.path.join(cache, "postgres-record.json") if cache and kind == "postgres" \
                else None
            if cached and os.path.exists(cached):
                record = json.load(open(cached))
                shutil.copyfile(os.path.join(cache, record["url"]),
                                os.path.join(out_dir, record["url"]))
                packages.append(record)
                continue
            source = os.path.join(work, name)
            tree(kind, source, backend_program, postgres_major)
            record = component(name, version, 1, source, out_dir)
            if cached:
                os.makedirs(cache, exist_ok=True)
                shutil.copyfile(os.path.join(out_dir, record["url"]),
                                os.path.join(cache, record["url"]))
                with open(cached + ".tmp", "w") as f:
                    json.dump(record, f)
                os.replace(cached + ".tmp", cached)  # the record appears only with its archive
            packages.append(record)
    catalog = {
        "format": 3, "channel": channel, "target": "linux-x64", "schema": 1,
        "signature": "cms-sha256", "minDesktop": "2.0.0", "expires": expires,
        "compatibility": {"minDesktop": "2.0.0", "maxDesktopExclusive": "3.0.0", "supervisor": 1,
                          "backendApi": 1, "portalApi": 1, "syncProtocol": 1,
                          "databaseSchema": 1, "postgresMajor": postgres_major},
        "components": packages,
    }
    write_catalog(out_dir, catalog, os.path.join(signers_dir, "signer"))
    return {"pins": pins, "catalog": catalog}


def write_catalog(out_dir, catalog, signer_base):
    path = os.path.join(out_dir, "manifest.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(catalog, f, indent=1)
    sign(path, os.path.join(out_dir, "manifest.p7s"), [signer_base])


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    verb, args = argv[1], argv[2:]
    if verb == "signers":
        trusted = args[2] if len(args) > 2 and args[1] == "--trusted" else None
        print(json.dumps(make_signers(args[0], trusted)))
    elif verb == "component":
        print(json.dumps(component(args[0], args[1], int(args[2]), args[3], args[4])))
    elif verb == "zip":
        zip_entries(json.loads(open(args[0]).read()), args[1])
    elif verb == "sign":
        sign(args[0], args[1], args[2:])
    elif verb in ("tree", "feed"):
        options = {}
        rest = []
        i = 0
        while i < len(args):
            if args[i].startswith("--"):
                options[args[i][2:].replace("-", "_")] = args[i + 1]
                i += 2
            else:
                rest.append(args[i])
                i += 1
        if verb == "tree":
            tree(rest[0], rest[1], options.get("backend_program"),
                 int(options.get("postgres_major", 15)))
        else:
            summary = feed(rest[0], rest[1], options.get("postgres", "small"),
                           options.get("backend_program"), options.get("cache"),
                           options.get("channel", "stable"),
                           options.get("expires", "2099-01-01T00:00:00Z"),
                           int(options.get("postgres_major", 15)), options.get("trusted"))
            print(json.dumps(summary))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
