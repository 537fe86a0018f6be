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

[ "$(id -u)" -eq 0 ] || { echo "readme-check needs root (debootstrap, chroot)" >&2; exit 2; }
. "$repo/tests/wheel/bare_root.sh"
bare_root_base
bare_root_unpack
cp -r /etc/apt/sources.list* "$root/etc/apt/" 2>/dev/null || true   # the archive this machine's apt uses
# The branch as committed, the way a user gets it: a clone.
git -C "$repo" bundle create "$root/opt/quorvel.bundle" HEAD >/dev/null 2>&1
cert=${PIP_CERT:-$(pip_cert)}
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
/root/quorvel/.venv/bin/quorvel --help | head -2
printf '%s' '{"k": 2, "fdr_variable": [0.0, 0.9], "far_variable": [0.0, 0.01], "Reconstruction_precision": [0.0, 1.5], "error_data": [[0.0, 0.0], [1.0, 2.0]], "time": "2020-01-01 00:00:00", "BeforeCleanSamNum": 3, "AfterCleanSamNum": 2, "CleanOrNot": 1}' > result.json
/root/quorvel/.venv/bin/quorvel report result.json -o report.html
/root/quorvel/.venv/bin/python3 -c 'import quorvel' 2>&1 | tail -1 || true
step "make stand-ins and the README's examples against them"
cd /root/quorvel
python3 tests/python/readme_examples.py
EOF

echo "== following the README in the root (several minutes: apt, PyPI, two builds)"
unshare --mount --propagation private --pid --fork --kill-child --mount-proc="$root/proc" \
    chroot "$root" env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 "${pip_env[@]}" bash /opt/inside.sh
echo "== readme-check passed in $SECONDS s"
