#!/usr/bin/env bash
# Installs a wheel on a bare Debian 12 system and runs the smoke test there.
#
# The system is a minimal root file system (debootstrap --variant=minbase, from the Debian archive
# this machine's apt uses) with nothing added but python3 and python3-venv: no compiler, no -dev
# packages, no FreeTDS, unixODBC or libcurl. An unprivileged user makes a venv in it, pip-installs
# the wheel (numpy comes from the package index) and runs tests/wheel/smoke.py against the
# stand-ins. Everything runs in its own mount and PID namespaces, so no mount and no process
# outlives the check; the root is removed afterwards.
#
# usage (as root): tests/wheel/check.sh WHEEL
# The pristine root is kept as build/wheel-check/bookworm-python3.tar for later runs; remove it
# to bootstrap afresh.
set -euo pipefail

wheel=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

[ "$(id -u)" -eq 0 ] || { echo "wheel-check needs root (debootstrap, chroot)" >&2; exit 2; }
[ -f "$wheel" ] || { echo "no wheel at $1" >&2; exit 2; }
. "$here/bare_root.sh"

leftovers() {
    # Mounts under the work tree, and processes whose root directory is in it.
    findmnt -rn -o TARGET | grep -F "$work/" || true
    for p in /proc/[0-9]*; do
        r=$(readlink "$p/root" 2>/dev/null) || continue
        case $r in "$work"/*) echo "process ${p#/proc/} in $r" ;; esac
    done
}
bare_root_base
bare_root_unpack

echo "== packages in the root"
chroot "$root" dpkg-query -W -f '${Package} ${Version}\n' > "$work/packages"
echo "$(wc -l < "$work/packages") packages: $(cut -d' ' -f1 "$work/packages" | tr '\n' ' ')"
# Nothing that builds or that the wheel has to bring itself.
forbidden='^(gcc|gcc-[0-9]+|g\+\+|g\+\+-[0-9]+|cpp|cpp-[0-9]+|clang.*|make|cmake|pkg-config|pkgconf|.*-dev|libcurl.*|curl|unixodbc.*|libodbc.*|odbcinst.*|freetds.*|tdsodbc|libsybdb.*|libct4) '
if grep -E "$forbidden" "$work/packages"; then
    echo "the root is not bare: the packages above must not be there" >&2
    exit 1
fi
for tool in cc gcc g++ c++ make; do
    if chroot "$root" sh -c "command -v $tool" >/dev/null; then
        echo "the root has a $tool" >&2
        exit 1
    fi
done

mkdir -p "$root/opt/check/devstack"
cp "$wheel" "$root/opt/check/"
cp "$here/smoke.py" "$root/opt/check/"
cp -r "$repo"/devstack/*.py "$repo/devstack/fixtures" "$root/opt/check/devstack/"
chroot "$root" useradd --create-home --shell /bin/bash checker
# The package index is reached with the certificates this machine's pip trusts (a network may
# put its own authority between here and the index).
cert=${PIP_CERT:-$(pip_cert)}
pip_env=()
if [ -n "$cert" ] && [ -f "$cert" ]; then
    cp "$cert" "$root/opt/check/index-ca.pem"
    pip_env=(PIP_CERT=/opt/check/index-ca.pem)
fi

cat > "$root/opt/check/inside.sh" <<'EOF'
set -euo pipefail
cd "$HOME"
python3 --version
python3 -m venv venv
t0=$EPOCHREALTIME
venv/bin/pip install --disable-pip-version-check --no-cache-dir --progress-bar off /opt/check/quorvel-*.whl
t1=$EPOCHREALTIME
echo "pip install took $(( (${t1/./} - ${t0/./}) / 1000 )) ms"
venv/bin/pip list --disable-pip-version-check
venv/bin/python /opt/check/smoke.py /opt/check/devstack
EOF

echo "== as an unprivileged user: venv, pip install $(basename "$wheel"), smoke test"
# New mount and PID namespaces: /proc is mounted for the root only, and every process of the
# check, stand-ins included, ends when its first process does (or when this script is stopped).
unshare --mount --propagation private --pid --fork --kill-child --mount-proc="$root/proc" \
    chroot "$root" setpriv --reuid=checker --regid=checker --init-groups \
    env -i HOME=/home/checker USER=checker PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 "${pip_env[@]}" \
    bash /opt/check/inside.sh

left=$(leftovers)
if [ -n "$left" ]; then
    echo "left behind: $left" >&2
    exit 1
fi
echo "== wheel-check passed: no mount or process left in the root"
