#!/usr/bin/env bash
# Builds the Debian packages, unpacks them into a throw-away root and runs the
# installed client's self-check there: it must find its resources under the
# installed share/warvel, its Qt libraries on the system, and report itself as
# the packaged release ("frozen": true).
set -euo pipefail
cd "$(dirname "$0")/.."
# A packaged release needs the release key: configuring one without it must
# stop. This check then builds with a throw-away key, made outside the
# repository, and says so to the build.
key_dir="$(mktemp -d)"
trap 'rm -rf "$key_dir"' EXIT
if cmake -S . -B "$key_dir/no-key" -G Ninja -DWVL_PACKAGED_RELEASE=ON -DWVL_BUILD_TESTS=OFF -DWVL_BUILD_BENCH=OFF \
    >"$key_dir/no-key.log" 2>&1; then
  echo "package-check: a packaged release configured without a release key" >&2
  exit 1
fi
grep -q 'A packaged release needs the release key' "$key_dir/no-key.log" \
  || { cat "$key_dir/no-key.log" >&2; echo "package-check: configuring without a key failed otherwise" >&2; exit 1; }
echo "package-check: a packaged release without a release key refuses to configure"
bash scripts/release-key.sh --no-passphrase "$key_dir/key" >/dev/null
debs="$(bash scripts/package.sh "-DWVL_RELEASE_PUBLIC_KEY=$(tr -d '\n' <"$key_dir/key/warvel-release.pub")" \
  -DWVL_TEST_RELEASE=ON "$@" | tail -n 1)"
[[ -n "$debs" ]] || { echo "package-check: no package built" >&2; exit 1; }

root="$(mktemp -d)"
trap 'rm -rf "$root" "$key_dir"' EXIT
for deb in $debs; do
  echo "package: $deb"
  dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\): /  \1: /p'
  dpkg-deb -x "$deb" "$root/fs"
done

fail() { echo "package-check: $*" >&2; exit 1; }
for f in usr/bin/warvel usr/bin/warvel-linkcheck usr/bin/warvel-server usr/bin/warvel-admin \
         usr/lib/warvel/warvel-sound usr/lib/warvel/warvel_https.so \
         usr/share/warvel/warvel.ico usr/share/warvel/certs/server.crt \
         usr/share/warvel/assets/fonts/cinzel-OFL.txt usr/share/applications/warvel.desktop \
         usr/share/icons/hicolor/scalable/apps/warvel.svg usr/lib/systemd/system/warvel-server.service \
         usr/lib/systemd/system/warvel-server@.service usr/share/doc/warvel-server/haproxy-warvel.cfg \
         usr/share/doc/warvel-server/nginx-warvel-updates.conf usr/share/doc/warvel/copyright \
         usr/share/doc/warvel-server/copyright; do
  [[ -e "$root/fs/$f" ]] || fail "missing from the packages: /$f"
done
# The copyright file names the LGPL library's source package and carries the
# licences of what is compiled in.
for text in '^  qt6-base ' '^  nlohmann-json3 ' '^  asio ' 'SIL Open Font License'; do
  grep -q "$text" "$root/fs/usr/share/doc/warvel/copyright" || fail "the copyright file lacks '$text'"
done
grep -q '^ExecStart=/usr/bin/warvel-server ' "$root/fs/usr/lib/systemd/system/warvel-server.service" \
  || fail "the packaged unit does not start /usr/bin/warvel-server"
grep -q '^ExecStart=/usr/bin/warvel-server \\$' "$root/fs/usr/lib/systemd/system/warvel-server@.service" \
  || fail "the packaged node unit does not start /usr/bin/warvel-server"
# Nothing of the build tree may leak into the installed programs' search path.
if readelf -d "$root/fs/usr/bin/warvel" | grep -qE 'R(UN)?PATH'; then fail "warvel carries an RPATH"; fi
# The sound player starts from the package (and turns down a rate of 0 with 2).
status=0
"$root/fs/usr/lib/warvel/warvel-sound" 0 </dev/null >/dev/null 2>&1 || status=$?
[[ $status -eq 2 ]] || fail "the packaged sound player does not start (exit $status)"

report="$root/report"
status=0
QT_QPA_PLATFORM=offscreen "$root/fs/usr/bin/warvel" --self-test "$report" >"$root/self-test.log" 2>&1 || status=$?
if [[ $status -ne 0 ]]; then
  cat "$root/self-test.log" >&2
  cat "$report/result.json" >&2 2>/dev/null || true
  fail "the installed self-check failed (exit $status)"
fi
python3 - "$report/result.json" <<'PYEOF' || fail "unexpected self-check report"
import json, sys
report = json.load(open(sys.argv[1]))
assert report["passed"] is True, report
assert report["frozen"] is True, "frozen must be true in the packaged release"
print("self-check: passed, frozen true, version", report["version"])
PYEOF
echo "package-check: passed"
