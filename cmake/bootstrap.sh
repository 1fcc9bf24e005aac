# Sourced by ./run and ./test: installs what a fresh Debian 12 machine lacks, then the
# front end's packages. Safe to run again; it only acts on what is missing.

# Packages before the "# Tests" line are needed to build and run; the rest only to test.
qx_missing_packages() {
  local pkg
  while read -r pkg; do
    [[ "$1" == run && "$pkg" == "# Tests" ]] && break
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    # A Node.js installed outside Debian's packages serves as well.
    [[ ("$pkg" == nodejs || "$pkg" == npm) ]] && command -v "${pkg/nodejs/node}" >/dev/null && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || echo "$pkg"
  done < cmake/debian-packages.txt
}

qx_bootstrap() {
  local purpose=$1 missing sudo=""
  missing=$(qx_missing_packages "$purpose" | tr '\n' ' ')
  if [[ -n "${missing// /}" ]]; then
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    echo "Installing: $missing"
    $sudo apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
  fi
  if [[ ! -f frontend/node_modules/.package-lock.json ||
        frontend/package-lock.json -nt frontend/node_modules/.package-lock.json ]]; then
    (cd frontend && npm ci --no-audit --no-fund --loglevel=error)
  fi
}
