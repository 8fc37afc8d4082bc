#!/usr/bin/env bash
# Checks the Debian packages as a user's machine would meet them: lintian, the installed desktop entry and
# AppStream metadata, and an install into a clean Debian 12 root (debootstrap), where `vemora --version` must
# run and purging must leave nothing behind. Builds the packages first (scripts/package.sh) unless a folder
# holding them is given. The install test needs root (debootstrap, chroot, a private mount namespace) and the
# machine's Debian mirror: run by an ordinary user, the script runs that test alone through sudo where sudo works
# without asking for a password (--install-test-only), and skips it, saying so, where it does not.
#
#   scripts/check-package.sh [--install-test-only] [DEB_FOLDER]
#
# The clean base root is kept between runs in VEMORA_TEST_ROOT_CACHE (default /var/cache/vemora-test-root)
# and made anew when missing; every run installs into a fresh copy of it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/build.sh"

cache=${VEMORA_TEST_ROOT_CACHE:-/var/cache/vemora-test-root}
suite=bookworm

say() { echo "check-package: $*"; }
fail() { echo "check-package: FAILED: $*" >&2; exit 1; }
elapsed() { echo "$(( $(date +%s) - $1 )) s"; }

install_only=false
if [ "${1:-}" = --install-test-only ]; then
  install_only=true
  shift
fi
# Tools of the root's own (debootstrap, chroot) live in /usr/sbin, which is on root's PATH but not on every user's.
needs_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
  done
}
needs_tools dpkg-deb
$install_only || needs_tools lintian desktop-file-validate appstreamcli

if [ $# -ge 1 ]; then
  debs=$(cd "$1" && pwd)
else
  "$vemora_root/scripts/package.sh" >/dev/null
  debs=$(vemora_build_dir package)
fi
viewer=$(ls "$debs"/vemora_*.deb)
vcam=$(ls "$debs"/vemora-virtual-camera_*.deb)
version=$(dpkg-deb -f "$viewer" Version)
if ! $install_only; then
  say "$(basename "$viewer") ($(stat -c %s "$viewer") bytes), $(basename "$vcam") ($(stat -c %s "$vcam") bytes)"
  say "Depends: $(dpkg-deb -f "$viewer" Depends)"
fi

work=$(mktemp -d /var/tmp/vemora-package-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

if ! $install_only; then
  # --- lintian: no error and no warning; its informational notes are printed.
  say "lintian"
  status=0
  out=$(lintian --fail-on error,warning --display-info --pedantic "$viewer" "$vcam" 2>&1) || status=$?
  grep -v 'running with root privileges is not recommended' <<<"$out" | sed 's/^/  /' || true
  [ "$status" -eq 0 ] || fail "lintian reports errors or warnings"

  # --- What the viewer's package installs, checked where a desktop finds it.
  say "desktop entry and AppStream metadata as installed"
  dpkg-deb -x "$viewer" "$work/tree"
  out=$(desktop-file-validate "$work/tree/usr/share/applications/vemora.desktop" 2>&1) || fail "desktop entry: $out"
  if grep -qE 'error:|warning:' <<<"$out"; then fail "desktop entry: $out"; fi
  # The metadata together with the desktop entry it launches and the icons (offline: the screenshot's
  # address is not fetched).
  out=$(appstreamcli validate-tree --no-net --no-color "$work/tree/usr" 2>&1) || fail "AppStream: $out"
  if grep -qE '^[EW]: ' <<<"$out"; then fail "AppStream: $out"; fi
  echo "$out" | sed 's/^/  /'
fi

if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null || ! sudo -n true 2>/dev/null; then
    say "SKIPPED the install test: it needs root (debootstrap, chroot), and sudo asks for a password here;"
    say "  run: sudo $0 --install-test-only $debs"
    exit 0
  fi
  say "the install test needs root (debootstrap, chroot): run through sudo"
  sudo -n env VEMORA_TEST_ROOT_CACHE="$cache" "$vemora_root/scripts/check-package.sh" --install-test-only "$debs"
  exit
fi
PATH=$PATH:/usr/sbin:/sbin
needs_tools debootstrap chroot unshare

# --- The clean Debian 12 root, made once with the Debian mirror of this machine's apt configuration.
debian_mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v suite="$suite" 'BEGIN { RS = ""; FS = "\n" }
      { uri = ""; deb = 0; hit = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/) { split($i, a, /[ \t]+/); uri = a[2] }
          if ($i ~ /^Types:/ && $i ~ /[ \t]deb([ \t]|$)/) deb = 1
          if ($i ~ /^Suites:/ && $i ~ ("[ \t]" suite "([ \t]|$)")) hit = 1
          if ($i ~ /^Enabled:[ \t]*no/) deb = 0
        }
        if (uri != "" && deb && hit) { print uri; exit } }' "$f"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -E 's/\[[^]]*\]//' /etc/apt/sources.list | awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2; exit }'
  fi
}
# The same Debian sources as this machine (the release, its updates and security), for the root's apt.
debian_sources() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v suite="$suite" 'BEGIN { RS = ""; FS = "\n"; ORS = "\n\n" }
      { deb = 0; hit = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/ && $i ~ /[ \t]deb([ \t]|$)/) deb = 1
          if ($i ~ /^Suites:/ && $i ~ ("[ \t]" suite "(-[a-z]+)?([ \t]|$)")) hit = 1
          if ($i ~ /^Enabled:[ \t]*no/) deb = 0
        }
        if (deb && hit) print }' "$f"
  done
}

base=$cache/$suite-minbase
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [ ! -e "$base/.complete" ]; then
  mirror=$(debian_mirror | head -n 1)
  [ -n "$mirror" ] || fail "no Debian $suite mirror in this machine's apt sources"
  say "making the clean $suite root (debootstrap minbase; kept in $cache)"
  started=$(date +%s)
  rm -rf "$base" "$base.new"
  debootstrap --variant=minbase "$suite" "$base.new" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log" >&2; fail "debootstrap"; }
  touch "$base.new/.complete"
  mv "$base.new" "$base"
  say "clean root made in $(elapsed "$started")"
fi

say "install test in a copy of the clean root"
started=$(date +%s)
target=$work/root
cp -a --reflink=auto "$base" "$target"
flock -u 9
rm -f "$target/.complete"
sources=$(debian_sources)
if [ -n "$sources" ]; then
  rm -f "$target/etc/apt/sources.list"
  printf '%s' "$sources" >"$target/etc/apt/sources.list.d/debian.sources"
fi
cp /etc/resolv.conf "$target/etc/resolv.conf"
# No service of a dependency is started inside the root.
printf '#!/bin/sh\nexit 101\n' >"$target/usr/sbin/policy-rc.d"
chmod 755 "$target/usr/sbin/policy-rc.d"
mkdir -p "$target/tmp/debs"
cp "$viewer" "$vcam" "$target/tmp/debs/"

depends="$(dpkg-deb -f "$viewer" Depends), $(dpkg-deb -f "$vcam" Depends)"
# Runs in the root with its own mount and process namespaces: /proc is the root's own, and nothing a
# package starts outlives the test.
cat >"$target/tmp/install-test.sh" <<EOF
#!/bin/sh
set -eu
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin
# Everything but what apt, dpkg and the logs keep for themselves.
snapshot() {
  find / -xdev \\( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /var/log \\
    -o -path /var/cache/apt -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/cache/debconf \\
    -o -path /var/cache/ldconfig \\) -prune -o -print | sort
}
apt() { apt-get -y -q --no-install-recommends "\$@" >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }; }
apt update
# What the packages depend on comes first, as their own Depends lines say, so that the comparison after
# purging sees what these packages leave, not what their dependencies' maintainer scripts leave.
apt satisfy "$depends, gstreamer1.0-tools"
echo "  \$(grep -c '^Setting up' /tmp/apt.log) packages set up for the dependencies"
snapshot >/tmp/before
apt install /tmp/debs/vemora_*.deb /tmp/debs/vemora-virtual-camera_*.deb
if grep '^Setting up' /tmp/apt.log | grep -v '^Setting up vemora'; then
  echo "apt-get install set up more than the two packages"; exit 1
fi
# The programs with no display, as a user's shell starts them.
env -u DISPLAY -u WAYLAND_DISPLAY vemora --version >/tmp/version
head -n 1 /tmp/version | grep -qx "vemora $version" || { echo "vemora --version printed:"; cat /tmp/version; exit 1; }
echo "  vemora --version: \$(head -n 1 /tmp/version)"
env -u DISPLAY -u WAYLAND_DISPLAY vemora --help | head -n 1 | grep -q '^Usage: vemora ' || exit 1
status=0; vemora --no-such-option 2>/dev/null || status=\$?
[ "\$status" -eq 2 ] || { echo "vemora --no-such-option exited \$status"; exit 1; }
[ -f /usr/share/man/man1/vemora.1.gz ] || { echo "no manual page"; exit 1; }
# What the viewer builds its graphs of is there with its Depends alone, and the virtual camera's plugin
# loads from where the package put it (the system's plugin folder: no GST_PLUGIN_PATH).
export GST_REGISTRY=/tmp/gst-registry.bin
for element in appsink capsfilter queue tee v4l2src vemoravcamsrc; do
  gst-inspect-1.0 "\$element" >/dev/null 2>&1 || { echo "GStreamer has no element \$element"; exit 1; }
done
gst-inspect-1.0 vemoravcam | grep -q vemoravcamdeviceprovider ||
  { echo "the virtual camera's device provider is not registered"; gst-inspect-1.0 vemoravcam; exit 1; }
echo "  GStreamer finds appsink, capsfilter, queue, tee, v4l2src and the virtual camera"
dpkg -L vemora vemora-virtual-camera | sort -u >/tmp/owned
apt purge vemora vemora-virtual-camera
if dpkg-query -W vemora vemora-virtual-camera >/dev/null 2>&1; then echo "dpkg still knows the packages"; exit 1; fi
snapshot >/tmp/after
if ! diff -u /tmp/before /tmp/after >/tmp/left; then
  echo "left behind after purging (compared with the root before the install):"
  grep '^[-+]/' /tmp/left
  exit 1
fi
echo "  purged: nothing left behind (\$(wc -l </tmp/owned) paths were installed, \$(wc -l </tmp/before) compared)"
EOF
chmod 755 "$target/tmp/install-test.sh"
unshare --mount --pid --fork --mount-proc="$target/proc" chroot "$target" /tmp/install-test.sh ||
  fail "install test"
say "install test passed in $(elapsed "$started")"
say "all package checks passed"
