# Sourced by tests/wheel/check.sh and tests/readme/check.sh: a work tree under $cache removed on
# exit with whatever was mounted in it, the pip certificate this machine trusts, and the bare
# Debian root ($base: debootstrap --variant=minbase with $extra), bootstrapped when missing.
# Needs: repo set by the caller.

cache=$repo/build/wheel-check
suite=bookworm
extra=python3,python3-venv
base=$cache/$suite-python3.tar
mkdir -p "$cache"
work=$(mktemp -d "$cache/run.XXXXXX")
root=$work/root

cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    # The namespaces end with their last process; what is left here would be a fault.
    if [ -d "$work" ]; then
        findmnt -rn -o TARGET | grep -F "$work/" | sort -r | xargs -r -n1 umount -l || true
        rm -rf --one-file-system "$work"
    fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

pip_cert() {
    local f
    for f in /etc/pip.conf /etc/xdg/pip/pip.conf "$HOME/.config/pip/pip.conf" "$HOME/.pip/pip.conf"; do
        [ -f "$f" ] && sed -n 's/^[[:space:]]*cert[[:space:]]*=[[:space:]]*//p' "$f"
    done | tail -n1
}

# The Debian archive apt uses for this suite, and apt's proxy if it has one.
archive() {
    apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 2>/dev/null |
        awk -v s="$suite" '$2 == s && $3 == "main" { print $1; exit }'
}

bare_root_base() {
    [ -f "$base" ] && return 0
    local mirror proxy boot t0 t1
    mirror=$(archive)
    mirror=${mirror:-http://deb.debian.org/debian/}
    proxy=$(apt-config shell P Acquire::http::Proxy | sed -n "s/^P='\(.*\)'$/\1/p")
    echo "== bootstrapping Debian $suite (minbase + $extra) from $mirror"
    boot=$work/bootstrap
    t0=$EPOCHREALTIME
    # Its own mount namespace: whatever debootstrap mounts inside the target goes with it.
    env ${proxy:+http_proxy=$proxy} unshare --mount --propagation private \
        debootstrap --variant=minbase --include="$extra" "$suite" "$boot" "$mirror" \
        > "$work/debootstrap.log" 2>&1 || { tail -30 "$work/debootstrap.log"; exit 1; }
    tar -C "$boot" --numeric-owner -cf "$base.tmp" .
    mv "$base.tmp" "$base"
    rm -rf --one-file-system "$boot"
    t1=$EPOCHREALTIME
    echo "bootstrap took $(( (${t1/./} - ${t0/./}) / 1000000 )) s"
}

# A fresh copy of the bare root at $root, with this machine's name service and loopback hosts.
bare_root_unpack() {
    echo "== a fresh root from $base"
    mkdir "$root"
    tar -C "$root" --numeric-owner -xf "$base"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' > "$root/etc/hosts"
}
