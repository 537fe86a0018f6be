#!/usr/bin/env bash
# Follows the README on a fresh Debian 12 root, as a new user would: installs git and make, clones
# the repository, builds and installs from source as "Building from source" says (apt-get line, venv,
# pip install), runs `quorvel --help` and `quorvel report` in a directory without config.py, then
# starts `make stand-ins` and runs every example of "Using it", "The command line", "Building a
# model" and "Many evaluations at once" in a shell with the lines it printed pasted
# (tests/python/readme_examples.py). Needs root, the Debian archive and PyPI; several minutes.
#
# usage (as root): tests/readme/check.sh
# The bare root is the one `make wheel-check` keeps (build/wheel-check/bookworm-python3.tar),
# made here the same way when it is missing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
cache=$repo/build/wheel-check
suite=bookworm
base=$cache/$suite-python3.tar

[ "$(id -u)" -eq 0 ] || { echo "readme-check needs root (debootstrap, chroot)" >&2; exit 2; }
mkdir -p "$cache"
work=$(mktemp -d "$cache/readme.XXXXXX")
root=$work/root
cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    if [ -d "$work" ]; then
        findmnt -rn -o TARGET | grep -F "$work/" | sort -r | xargs -r -n1 umount -l || true
        rm -rf --one-file-system "$work"
    fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ ! -f "$base" ]; then
    mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 2>/dev/null |
             awk -v s="$suite" '$2 == s && $3 == "main" { print $1; exit }')
    mirror=${mirror:-http://deb.debian.org/debian/}
    proxy=$(apt-config shell P Acquire::http::Proxy | sed -n "s/^P='\(.*\)'$/\1/p")
    echo "== bootstrapping Debian $suite (minbase + python3, python3-venv) from $mirror"
    env ${proxy:+http_proxy=$proxy} unshare --mount --propagation private \
        debootstrap --variant=minbase --include=python3,python3-venv "$suite" "$work/bootstrap" "$mirror" \
        > "$work/debootstrap.log" 2>&1 || { tail -30 "$work/debootstrap.log"; exit 1; }
    tar -C "$work/bootstrap" --numeric-owner -cf "$base.tmp" .
    mv "$base.tmp" "$base"
    rm -rf --one-file-system "$work/bootstrap"
fi

echo "== a fresh root from $base"
mkdir "$root"
tar -C "$root" --numeric-owner -xf "$base"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp -r /etc/apt/sources.list* "$root/etc/apt/" 2>/dev/null || true
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' > "$root/etc/hosts"
# The branch as committed, the way a user gets it: a clone.
git -C "$repo" bundle create "$root/opt/quorvel.bundle" HEAD >/dev/null 2>&1
cert=${PIP_CERT:-$(sed -n 's/^[[:space:]]*cert[[:space:]]*=[[:space:]]*//p' /etc/pip.conf 2>/dev/null | tail -n1)}
pip_env=()
if [ -n "$cert" ] && [ -f "$cert" ]; then
    cp "$cert" "$root/opt/index-ca.pem"
    pip_env=(PIP_CERT=/opt/index-ca.pem)
fi

cat > "$root/opt/inside.sh" <<'EOF'
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
step() { echo; echo "== $*"; }
readme_block() {  # the first ```sh block of a README section that contains the given text
    python3 - "$1" "$2" <<'PY'
import re, sys
text = open("README.md", encoding="utf-8").read()
body = re.search(rf"^## {re.escape(sys.argv[1])}\n(.*?)(?=^## )", text, re.S | re.M).group(1)
print(next(b for b in re.findall(r"^```sh\n(.*?)^```", body, re.S | re.M) if sys.argv[2] in b))
PY
}
step "apt-get install -y git make (the README: a minimal image may lack them)"
apt-get update -qq && apt-get install -y -qq git make > /dev/null
cd /root && git clone -q /opt/quorvel.bundle quorvel && cd quorvel
step "Building from source, as written"
block=$(readme_block "Building from source" "apt-get install")
block=${block//apt-get install /apt-get install -y -qq }
block=${block//git clone REPOSITORY-URL quorvel && cd quorvel/:}   # cloned above
echo "$block"
bash -euo pipefail -c "$block" > /tmp/build.log 2>&1 || { tail -60 /tmp/build.log; exit 1; }
tail -3 /tmp/build.log
step "quorvel --help and quorvel report without config.py"
mkdir -p /tmp/noconfig && cd /tmp/noconfig
/root/quorvel/venv/bin/quorvel --help | head -2
printf '%s' '{"k": 2, "fdr_variable": [0.0, 0.9], "far_variable": [0.0, 0.01], "Reconstruction_precision": [0.0, 1.5], "error_data": [[0.0, 0.0], [1.0, 2.0]], "time": "2020-01-01 00:00:00", "BeforeCleanSamNum": 3, "AfterCleanSamNum": 2, "CleanOrNot": 1}' > result.json
/root/quorvel/venv/bin/quorvel report result.json -o report.html
/root/quorvel/venv/bin/python3 -c 'import quorvel' 2>&1 | tail -1 || true
step "make stand-ins and the README's examples against them"
cd /root/quorvel
python3 tests/python/readme_examples.py
EOF

echo "== following the README in the root (several minutes: apt, PyPI, two builds)"
unshare --mount --propagation private --pid --fork --kill-child --mount-proc="$root/proc" \
    chroot "$root" env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 "${pip_env[@]}" bash /opt/inside.sh
echo "== readme-check passed"
