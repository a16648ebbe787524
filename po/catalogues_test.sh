#!/usr/bin/env bash
# Every catalogue is whole: it compiles with msgfmt --check with no fuzzy or
# untranslated entry, it knows every text of the template, and the template
# knows every text the sources mark; the translated launcher and metadata
# pass their validators.
#   po/catalogues_test.sh LAUNCHER METAINFO
set -uo pipefail
cd "$(dirname "$0")/.."
launcher=$1 metainfo=$2
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

pot=po/tavrin-tray.pot
wanted=$(grep -c '^msgid "[^"]' "$pot")
# The sources' marked texts are all in the template.
while IFS= read -r text; do
  grep -qxF "msgid \"$text\"" "$pot" || fail "\"$text\" is not in $pot: run scripts/update-translations"
done < <(grep -ohP '\btr\("\K[^"]*(?=")' desktop/tray/cmd/tavrin-tray/*.cpp | sort -u)

while read -r lang; do
  [[ "$lang" =~ ^[^#] ]] || continue
  stats=$(msgfmt --check --statistics -o /dev/null "po/$lang.po" 2>&1) || fail "$lang: $stats"
  [ "$stats" = "$wanted translated messages." ] || fail "$lang: $stats (the template has $wanted)"
done <po/LINGUAS

desktop-file-validate "$launcher" || fail "the launcher"
appstreamcli validate --no-net "$metainfo" || fail "the metadata"

[ "$failures" -eq 0 ] && echo "every catalogue is whole"
exit "$failures"
