#!/usr/bin/env bash
# The README's install configuration followed by scripts/test in one clone:
# the install step turns the tests off in the build folder, and each step of
# scripts/test must turn them back on in the folder it builds. Only the
# configurations run, in scratch folders (a second or so each); nothing is
# built.
#   - The install line, as the README has it, leaves a folder where
#     "ctest --no-tests=error" fails: a run that built no tests is loud.
#   - After scripts/configura STEP on that folder (what scripts/test runs
#     for the step), ZFW_TESTS is ON, ZFW_BENCH is as the step builds it,
#     and ctest lists the test programs.
#   - scripts/test configures only through scripts/configura, and every
#     ctest it runs fails when it finds no test.
set -euo pipefail
raiz=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
falha() { echo "FAIL: $*" >&2; exit 1; }

# The configuration line of the README's "Installing" section, as written.
linha=$(sed -n '/^## Installing/,/^## [^I]/p' "$raiz/README.md" | grep -m1 '^cmake -S \. -B build ' || true)
[ -n "$linha" ] || falha "README.md: no 'cmake -S . -B build' line under '## Installing'"
linha=${linha%%#*}
read -ra instalacao <<<"$linha"

# The install line with its folder moved to $1.
configura_como_readme() {
  local argumentos=() i
  for ((i = 0; i < ${#instalacao[@]}; i++)); do
    if [ "${instalacao[$i]}" = "-B" ]; then argumentos+=(-B "$1"); i=$((i + 1)); else argumentos+=("${instalacao[$i]}"); fi
  done
  (cd "$raiz" && "${argumentos[@]}" >/dev/null)
}

valor_cache() { sed -n "s/^$2:BOOL=//p" "$1/CMakeCache.txt"; }

for etapa in normal asan tsan; do
  pasta="$scratch/$etapa"
  configura_como_readme "$pasta"
  if [ "$(valor_cache "$pasta" ZFW_TESTS)" = OFF ] && [ "$etapa" = normal ]; then
    # What the normal step used to run on such a folder: no test, and a pass.
    if (cd "$pasta" && ctest --no-tests=error >/dev/null 2>&1); then
      falha "ctest --no-tests=error passed in a folder configured without tests"
    fi
  fi
  "$raiz/scripts/configura" "$etapa" "$pasta"
  [ "$(valor_cache "$pasta" ZFW_TESTS)" = ON ] || falha "$etapa: ZFW_TESTS is $(valor_cache "$pasta" ZFW_TESTS) after scripts/configura"
  bancada=OFF
  [ "$etapa" = normal ] && bancada=ON
  [ "$(valor_cache "$pasta" ZFW_BENCH)" = "$bancada" ] ||
    falha "$etapa: ZFW_BENCH is $(valor_cache "$pasta" ZFW_BENCH), the step builds with $bancada"
  # Not built yet, a test program is listed as "<program>_NOT_BUILT".
  lista=$(cd "$pasta" && ctest -N 2>&1)
  n=$(sed -n 's/^Total Tests: //p' <<<"$lista")
  [ -n "$n" ] && [ "$n" -gt 0 ] || falha "$etapa: ctest lists no test after scripts/configura"
  grep -q ' test_zfw' <<<"$lista" || falha "$etapa: ctest does not list test_zfw"
done

# scripts/test configures only through scripts/configura, and a step whose
# ctest finds nothing fails instead of passing.
codigo=$(sed -e 's/^ *#.*//' -e 's/[[:space:]]#.*//' "$raiz/scripts/test")
direto=$(grep -n 'cmake -S' <<<"$codigo" || true)
[ -z "$direto" ] || falha "scripts/test configures a folder without scripts/configura: $direto"
sem_guarda=$(grep -n '\bctest\b' <<<"$codigo" | grep -v -- '--no-tests=error' || true)
[ -z "$sem_guarda" ] || falha "scripts/test runs ctest without --no-tests=error: $sem_guarda"
echo "ok: the install configuration, then scripts/configura normal, asan and tsan, build and list the tests"
