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
# The sources' marked texts (xgettext joins a text split over lines) are all
# in the template.
marked=$(mktemp)
trap 'rm -f "$marked"' EXIT
xgettext --language=C++ --keyword=tr --from-code=UTF-8 -o "$marked" desktop/tray/cmd/tavrin-tray/*.cpp
msgcmp --use-untranslated "$pot" "$marked" 2>&1 ||
  fail "the sources mark texts $pot lacks: run scripts/update-translations"

while read -r lang; do
  [[ "$lang" =~ ^[^#] ]] || continue
  stats=$(msgfmt --check --statistics -o /dev/null "po/$lang.po" 2>&1) || fail "$lang: $stats"
  [ "$stats" = "$wanted translated messages." ] || fail "$lang: $stats (the template has $wanted)"
done <po/LINGUAS

desktop-file-validate "$launcher" || fail "the launcher"
appstreamcli validate --no-net "$metainfo" || fail "the metadata"

[ "$failures" -eq 0 ] && echo "every catalogue is whole"
exit "$failures"
