#!/usr/bin/env bash
# check_packages.sh <build dir>: runs CPack into a
# temporary folder and checks both packages. The archive holds exactly the
# installed files under one top folder plus the README, and its binary serves
# the page when started from the unpacked folder. The .deb installs exactly
# those files under /usr, declares the packages of every shared library its
# binary needs or loads, names its maintainer and section, and lintian finds no error.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$here/lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/ovela-packages.XXXXXX")
trap 'stop_host; rm -rf "$work"' EXIT

# CPack stages under the folder given with -B, so this run shares nothing with
# a `make package` in the build folder.
out="$work/out"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }

(cd "$out" && sha256sum --quiet -c ./*.sha256) || fail "a package does not match its .sha256 file"
[ "$(find "$out" -maxdepth 1 -name '*.sha256' | wc -l)" = 2 ] || fail "want a .sha256 file for each package: $(ls "$out")"

# The archive, named as the download section links it.
archive_name="ovela-linux-$deb_arch"
archive="$out/$archive_name.tar.gz"
[ -f "$archive" ] || fail "no $archive_name.tar.gz: $(ls "$out")"
tar -tzvf "$archive" >"$work/archive.list"
awk '$1 !~ /^d/ {print $6}' "$work/archive.list" | LC_ALL=C sort >"$work/got"
{
  expected_files "$archive_name/"
  if [ -f "$OVELA_SOURCE_DIR/README.md" ]; then echo "$archive_name/README.md"; fi
} | LC_ALL=C sort >"$work/want"
same_files "archive" "$work/want" "$work/got"
grep -q "^-rwxr-xr-x .* $archive_name/bin/ovela-desktop$" "$work/archive.list" ||
  fail "the archive's binary is not executable: $(grep bin/ovela-desktop "$work/archive.list")"
mkdir "$work/unpacked"
tar -xzf "$archive" -C "$work/unpacked"
serves_page archive ./bin/ovela-desktop "$work/unpacked/$archive_name"

# The .deb.
version=$OVELA_VERSION
deb="$out/ovela-desktop_${version}_${deb_arch}.deb"
[ -f "$deb" ] || fail "no ovela-desktop_${version}_${deb_arch}.deb: $(ls "$out")"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = ovela-desktop ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), want $version"
[ "$(field Architecture)" = "$deb_arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[[ "$(field Maintainer)" == *?\ \<?*@?*\> ]] || fail "Maintainer: $(field Maintainer)"
[ -n "$(field Description)" ] || fail "no Description"
[[ ", $(field Recommends), " == *", xdg-utils, "* ]] || fail "Recommends: $(field Recommends), want xdg-utils"
# The host's fallback browser launcher.
[[ ", $(field Depends), " == *", sensible-utils, "* ]] || fail "Depends: $(field Depends), want sensible-utils"

dpkg-deb -c "$deb" >"$work/deb.list"
awk '$1 !~ /^d/ {print $6}' "$work/deb.list" | LC_ALL=C sort >"$work/got"
expected_files "./usr/" >"$work/want"
same_files ".deb" "$work/want" "$work/got"
if awk '$2 != "root/root"' "$work/deb.list" | grep -q .; then
  fail "files of the .deb not owned by root: $(awk '$2 != "root/root"' "$work/deb.list")"
fi

mkdir "$work/deb"
dpkg-deb -x "$deb" "$work/deb"
binary="$work/deb/usr/bin/ovela-desktop"
file -b "$binary" | grep -q ', stripped' || fail "the .deb's binary is not stripped: $(file -b "$binary")"
# Every shared library the binary names itself comes from a package named in
# Depends (the libraries those load are their packages' own dependencies).
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/[ (:].*//' | sort -u)
echo "Depends: $(field Depends)"
objdump -p "$binary" | awk '$1 == "NEEDED" {print $2}' >"$work/needed"
[ -s "$work/needed" ] || fail "objdump found no NEEDED entries in $binary"
ldd "$binary" | awk 'NR == FNR {needed[$1] = 1; next} $2 == "=>" && $3 ~ /^\// && ($1 in needed) {print $3}' \
  "$work/needed" - >"$work/libs"
[ -s "$work/libs" ] || fail "ldd found no shared libraries of $binary"
while read -r lib; do
  real=$(readlink -f "$lib")
  owner=$(dpkg -S "$real" 2>/dev/null || dpkg -S "${real#/usr}" 2>/dev/null || dpkg -S "/usr$real" 2>/dev/null) ||
    fail "no package owns $lib"
  owner=${owner%%:*}
  grep -qx "$owner" <<<"$depends" || fail "$lib comes from $owner, which Depends does not name"
done <"$work/libs"
# So does every library it loads when a part first needs it.
for soname in ${OVELA_LOADED_LIBRARIES:-}; do
  lib=$(/sbin/ldconfig -p | awk -v name="$soname" '$1 == name && $NF ~ /^\// && !found {print $NF; found = 1}')
  [ -n "$lib" ] || fail "ldconfig does not know $soname, which the host loads"
  real=$(readlink -f "$lib")
  owner=$(dpkg -S "$real" 2>/dev/null || dpkg -S "${real#/usr}" 2>/dev/null || dpkg -S "/usr$real" 2>/dev/null) ||
    fail "no package owns $lib"
  owner=${owner%%:*}
  grep -qx "$owner" <<<"$depends" || fail "$soname comes from $owner, which Depends does not name"
done

# Lintian: warnings and notes are shown; an error fails the check.
lintian --fail-on error --display-info "$deb" 2>&1 | tee "$work/lintian.log" || fail "lintian reports errors"
serves_page deb "$binary" "$work"

echo "ok: packages $(stat -c '%n %s bytes' "$archive" "$deb" | sed "s|$out/||g" | paste -sd ';')"
