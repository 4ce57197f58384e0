#!/usr/bin/env bash
# Installs the Debian package the way a user would, on a clean Debian 12: a minimal system made
# with debootstrap in a temporary folder, `apt install ./quillmox_*.deb` inside it (apt fetches
# every dependency from Debian), then as an ordinary user there: every installed program and
# module finds all its libraries, the desktop entry's program and icon exist, and
# `quillmox-render --demo` renders the demo through the example effect.
#
# Needs root and the network (deb.debian.org); takes about two minutes. Not part of CI (which
# unpacks the package and runs it from there) because it depends on Debian's mirrors being
# reachable. Usage: sudo scripts/check-clean-install.sh [build-pkg/quillmox_*.deb]
set -euo pipefail
cd "$(dirname "$0")/.."
deb="${1:-$(ls build-pkg/quillmox_*.deb 2>/dev/null | head -n1)}"
[ -f "$deb" ] || { echo "no package: run scripts/package.sh first" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "needs root (debootstrap, chroot)" >&2; exit 2; }
command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap >/dev/null

root="$(mktemp -d /tmp/qx-clean-XXXXXX)"
chmod 755 "$root"  # the root folder of the system inside
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT

echo "== a clean Debian 12 in $root"
debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian >"$root.log" 2>&1 ||
  { tail -20 "$root.log" >&2; exit 1; }
rm -f "$root.log"
mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"

echo "== apt install ./$(basename "$deb")"
chroot "$root" env DEBIAN_FRONTEND=noninteractive bash -c \
  "apt-get update -q >/dev/null && apt-get install -y -q /tmp/$(basename "$deb") >/tmp/apt.log 2>&1 || { tail -30 /tmp/apt.log; exit 1; }"

echo "== what the package installed"
chroot "$root" bash -euo pipefail -c '
  missing=0
  for f in $(dpkg -L quillmox); do
    [ -f "$f" ] && [ "$(od -An -N4 -tx1 "$f" | tr -d " ")" = 7f454c46 ] || continue
    if ldd "$f" | grep "not found"; then echo "  $f: libraries missing"; missing=1; fi
  done
  [ "$missing" = 0 ] || exit 1
  entry=/usr/share/applications/org.quillmox.Quillmox.desktop
  program=$(sed -n "s/^Exec=\([^ ]*\).*/\1/p" "$entry")
  icon=$(sed -n "s/^Icon=//p" "$entry")
  command -v "$program" >/dev/null || { echo "the menu entry starts $program, which is not installed"; exit 1; }
  ls /usr/share/icons/hicolor/*/apps/"$icon".* >/dev/null || { echo "the menu entry shows icon $icon, which is not installed"; exit 1; }
  echo "  every program and module finds its libraries; the menu entry starts $(command -v "$program")"
' || exit 1

echo "== quillmox-render --demo, as a user"
chroot "$root" bash -euo pipefail -c '
  useradd -m tester
  su tester -c "cd ~ && quillmox-render --demo"
  [ -s /home/tester/quillmox-demo.wav ] || { echo "no demo file"; exit 1; }
' || exit 1
echo "== the package installs and runs on a clean Debian 12"
