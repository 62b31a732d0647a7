#!/usr/bin/env bash
# Builds the two Debian packages from a finished build folder and checks them: the files each
# must hold (dpkg-deb -c), no error from lintian, and the service unit (systemd-analyze verify,
# where systemd's tools are installed).
#   scripts/check-packages.sh build
set -euo pipefail
build=${1:?usage: scripts/check-packages.sh BUILD_FOLDER}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$build"
rm -f qeltiko-*.deb
cpack -G DEB >cpack.log 2>&1 || { cat cpack.log; exit 1; }

check_contents() {  # package, paths it must hold
  local deb=$1
  shift
  local listing
  listing=$(dpkg-deb -c "$deb")
  for path in "$@"; do
    if ! grep -q " \.$path\$" <<<"$listing"; then
      echo "$deb lacks $path"
      exit 1
    fi
  done
}
server=$(ls qeltiko-server_*.deb)
client=$(ls qeltiko-client_*.deb)
check_contents "$server" /usr/bin/qelTikoServer /lib/systemd/system/qeltiko.service \
  /etc/default/qeltiko /usr/share/doc/qeltiko-server/copyright
check_contents "$client" /usr/bin/qelTiko /usr/share/qeltiko/qelTiko.ini \
  /usr/share/qeltiko/face/1.bmp /usr/share/applications/qeltiko.desktop \
  /usr/share/icons/hicolor/48x48/apps/qeltiko.png
# Read whole before grep: grep -q leaving early would fail the pipeline on its writer.
depends=$(dpkg-deb -f "$server" Depends)
grep -q libsodium <<<"$depends" || { echo "$server: Depends not computed"; exit 1; }
for deb in "$server" "$client"; do
  recommends=$(dpkg-deb -f "$deb" Recommends)
  grep -q qt6-translations-l10n <<<"$recommends" || { echo "$deb: Recommends lacks Qt's translations"; exit 1; }
done
control=$(dpkg-deb --ctrl-tarfile "$server" | tar -t)
grep -q conffiles <<<"$control" || { echo "$server: no conffiles"; exit 1; }

for deb in "$server" "$client"; do
  # Errors fail the check; warnings are printed for whoever reads the log.
  lintian --no-tag-display-limit "$deb" >"$deb.lintian" 2>&1 || true
  if grep -q '^E:' "$deb.lintian"; then
    cat "$deb.lintian"
    exit 1
  fi
done
if command -v systemd-analyze >/dev/null; then
  # Without the program at /usr/bin it complains of the missing command only.
  systemd-analyze verify "$root/packaging/qeltiko.service" 2>&1 |
    grep -v -e "qelTikoServer" -e "^$" && exit 1 || true
fi
echo "packages: $server $client (lintian: no errors)"
