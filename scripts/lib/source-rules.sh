# The grep rules' shared part (sourced by check-hygiene.sh and check-file-access.sh): the
# production sources, and every match checked against a named allow-list.

# production_sources [EXTRA-GLOB...]: FILES, the tracked sources but tests, fixtures,
# fuzzers, benchmarks and builds, and but those given.
production_sources() {
  mapfile -t SOURCES < <(git ls-files '*.cpp' '*.hpp' 2>/dev/null || find . -name '*.[ch]pp' -printf '%P\n')
  FILES=()
  local f skip g
  for f in "${SOURCES[@]}"; do
    case "$f" in
      */tests/* | */testing/* | tests/* | fuzz/* | bench/* | build*/*) continue ;;
    esac
    skip=0
    for g in "$@"; do
      # shellcheck disable=SC2053 # a glob on purpose
      [[ "$f" == $g ]] && skip=1
    done
    [ "$skip" = 0 ] && FILES+=("$f")
  done
  failures=0
}

# check NAME ALLOWLIST ERE OWNERS-ERE [EXCLUDE-ERE]: every matching line outside the
# owners' files must be allowed. Comment lines never count.
check() {
  local name=$1 allowed=$2 pattern=$3 owners=${4:-} exclude=${5:-}
  local hits
  hits=$(grep -nE "$pattern" "${FILES[@]}" || true)
  hits=$(grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' <<<"$hits" || true)
  [ -n "$owners" ] && hits=$(grep -vE "^($owners):" <<<"$hits" || true)
  [ -n "$exclude" ] && hits=$(grep -vE "$exclude" <<<"$hits" || true)
  while IFS= read -r hit; do
    [ -z "$hit" ] && continue
    local file=${hit%%:*} line=${hit#*:}
    line=${line#*:}
    local ok=0
    while IFS=$'\t' read -r afile atext; do
      if [ "$afile" = "$file" ] && [[ "$line" == *"$atext"* ]]; then ok=1; break; fi
    done < <(awk -F' ## ' 'NF == 3 {print $1 "\t" $2}' <<<"$allowed")
    if [ "$ok" = 0 ]; then
      echo "$name: $hit"
      failures=$((failures + 1))
    fi
  done <<<"$hits"
}
