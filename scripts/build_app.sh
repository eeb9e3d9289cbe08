#!/usr/bin/env bash
# Assembles the application in a folder: vlyn_launcher, vlyn_recomp beside
# it (the launcher expects the main program there) and a desktop entry
# that starts the launcher with the chosen folder or disc image.
#
#   scripts/build_app.sh DEST [BUILD]    BUILD defaults to build/ (built if needed)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: scripts/build_app.sh DEST [BUILD]" >&2
  exit 2
fi
dest="$1"
build="${2:-build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja
fi
cmake --build "$build" --target vlyn_launcher vlyn_recomp
mkdir -p "$dest"
dest="$(cd "$dest" && pwd)"
install -m 0755 "$build/launcher/vlyn_launcher" "$dest/vlyn_launcher"
install -m 0755 "$build/program/vlyn_recomp" "$dest/vlyn_recomp"
# The desktop entry's Exec quotes the path; %f is the one chosen item.
quoted="${dest//\\/\\\\\\\\}"
quoted="${quoted//\"/\\\\\"}"
quoted="${quoted//\`/\\\\\`}"
quoted="${quoted//\$/\\\\\$}"
cat > "$dest/vlyn-zentrel.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Vlyn Zentrel
Comment=Harbor Nights, statically recompiled
Exec="$quoted/vlyn_launcher" %f
Terminal=false
Categories=Game;
MimeType=inode/directory;application/x-iso9660-image;
ENTRY
echo "build_app: $dest holds vlyn_launcher, vlyn_recomp and vlyn-zentrel.desktop"
