#!/usr/bin/env bash
# check_install_tree.sh <build dir>: installs the build into a temporary prefix
# and checks what a user gets there: exactly the expected files, a desktop
# entry and AppStream metadata that their validators accept and that point at
# the installed binary and icons, icons of the sizes their folders name, a
# manual page that renders without warnings and covers the command line, and
# a binary that serves the page from any folder.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$here/lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/ovela-install-tree.XXXXXX")
trap 'stop_host; rm -rf "$work"' EXIT

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }

expected_files "" >"$work/want"
(cd "$prefix" && find . -type f -o -type l) | sed 's|^\./||' | LC_ALL=C sort >"$work/got"
same_files "install tree" "$work/want" "$work/got"
[ -x "$prefix/bin/ovela-desktop" ] || fail "bin/ovela-desktop is not executable"

app=example.norvex.Ovela
desktop="$prefix/share/applications/$app.desktop"
metainfo="$prefix/share/metainfo/$app.metainfo.xml"
desktop-file-validate "$desktop" || fail "desktop-file-validate refused $desktop"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate refused $metainfo"
# The tree check also finds the launchable desktop entry and the icon.
appstreamcli validate-tree --no-net "$prefix" || fail "appstreamcli validate-tree refused the install tree"

entry() { sed -n "s/^$1=//p" "$desktop"; }
[ -x "$prefix/bin/$(entry Exec | cut -d' ' -f1)" ] || fail "Exec=$(entry Exec) is not an installed program"
[ "$(entry Terminal)" = false ] || fail "the desktop entry asks for a terminal"
[ "$(entry Icon)" = "$app" ] || fail "Icon=$(entry Icon), want $app"

for png in "$prefix"/share/icons/hicolor/*x*/apps/"$app".png; do
  size=$(basename "$(dirname "$(dirname "$png")")")
  file -b "$png" | grep -q "^PNG image data, ${size/x/ x }," ||
    fail "$png is not a ${size} PNG: $(file -b "$png")"
done

man="$prefix/share/man/man1/ovela-desktop.1.gz"
# groff's warnings, as lintian asks for them; then the text, without
# hyphenation or line breaks inside a name.
LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l -Tutf8 -Z "$man" 2>"$work/man.warnings" >/dev/null ||
  fail "man could not render $man"
[ ! -s "$work/man.warnings" ] || { cat "$work/man.warnings" >&2; fail "the manual page renders with warnings"; }
LC_ALL=C.UTF-8 MANWIDTH=1000 man --nh --nj -l "$man" >"$work/man.txt" 2>/dev/null
# What the manual page must document: both options, the exit statuses, the
# state file and every local route.
for topic in '-listen' '-no-open' 'EXIT STATUS' 'Ovela/state.json' '/api/info' '/api/local-state' \
  '/api/quit' '/api/newsletter/subscribe' '/api/newsletter/unsubscribe-request' '/api/ovela-news'; do
  grep -qF -- "$topic" "$work/man.txt" || fail "the manual page does not mention $topic"
done
for status in 0 1 2; do
  grep -qE "^ +$status +[A-Z]" "$work/man.txt" || fail "the manual page does not describe exit status $status"
done

serves_page installed "$prefix/bin/ovela-desktop" "$work"
echo "ok: install tree"
