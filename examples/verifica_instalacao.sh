#!/usr/bin/env bash
# Installs a build into a scratch prefix, checks what the prefix holds,
# builds examples/emite_factura.c against it with pkg-config's flags only,
# and runs it against the installed zfw's stand-in of the issuing service,
# on a new, empty base folder, as the README's path goes: an accepted
# invoice on the first Emitir, a refused one, and one issued in
# contingency once the stand-in is stopped, each with the example's exit
# code.
# Usage: examples/verifica_instalacao.sh BUILD_DIR
set -euo pipefail
raiz=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)

tmp=$(mktemp -d)
servico_pid=
para_servico() {
  if [ -n "$servico_pid" ]; then kill "$servico_pid" 2>/dev/null || true; wait "$servico_pid" 2>/dev/null || true; fi
  servico_pid=
}
fim() {
  para_servico
  rm -rf "$tmp"
}
trap fim EXIT
falha() { echo "verifica_instalacao: $*" >&2; exit 1; }

prefixo="$tmp/prefixo"
cmake --install "$build" --prefix "$prefixo" >"$tmp/install.log" || { cat "$tmp/install.log"; falha "cmake --install failed"; }

pc=$(find "$prefixo" -name zelvaroframework.pc)
[ -n "$pc" ] || falha "no zelvaroframework.pc under the prefix"
[ -f "$prefixo/include/zelvaroframework.h" ] || falha "no header under the prefix"
libdir=$(dirname "$(dirname "$pc")")
[ -f "$libdir/cmake/zelvaroframework/zelvaroframeworkConfig.cmake" ] || falha "no CMake package under the prefix"
[ -L "$libdir/libzelvaroframework.so" ] || falha "no libzelvaroframework.so link"
[ -L "$libdir/libzelvaroframework.so.1" ] || falha "no soname link"
soname=$(objdump -p "$libdir/libzelvaroframework.so" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libzelvaroframework.so.1 ] || falha "soname is '$soname'"
zfw="$prefixo/bin/zfw"
[ -x "$zfw" ] || falha "no bin/zfw under the prefix"
# The installed zfw loads the library of its own prefix.
ZFW_BIBLIOTECA= LD_DEBUG=files "$zfw" version >"$tmp/versao.txt" 2>"$tmp/versao.log" || falha "the installed zfw does not run"
[ "$(cat "$tmp/versao.txt")" = 10209 ] || falha "the installed zfw answers '$(cat "$tmp/versao.txt")'"
grep -q 'file=.*/prefixo/.*libzelvaroframework\.so\.1 ' "$tmp/versao.log" ||
  falha "the installed zfw does not load the library of its prefix"

# Only pkg-config says where things are; the rpath lets the program find
# the library outside the loader's path.
export PKG_CONFIG_PATH="$(dirname "$pc")"
cc -std=c99 -Wall -Wextra -pedantic -Werror "$raiz/examples/emite_factura.c" \
  $(pkg-config --cflags --libs zelvaroframework) -Wl,-rpath,"$(pkg-config --variable=libdir zelvaroframework)" \
  -o "$tmp/emite_factura"

# The installed stand-in, on any free port; the settings it prints point
# the library at it.
"$zfw" servicio-local >"$tmp/servico.cfg" 2>"$tmp/servico.log" &
servico_pid=$!
for _ in $(seq 200); do
  grep -q '^WS_ARQUIVO_CA=' "$tmp/servico.cfg" 2>/dev/null && break
  kill -0 "$servico_pid" 2>/dev/null || { cat "$tmp/servico.log" >&2; falha "the stand-in did not start"; }
  sleep 0.05
done
grep -q '^WS_ARQUIVO_CA=' "$tmp/servico.cfg" || falha "the stand-in printed no settings"

export HOME="$tmp/casa" ZFW_REGISTRO="$tmp/registro"
unset XDG_CONFIG_HOME
# A new, empty base folder: the company data and the code tables come from
# the stand-in, as they come from the service.
base="$tmp/base"
mkdir -p "$base"
factura="$raiz/tools/sample/factura.json"
# A document the library refuses itself: a transaction type no table has.
sed 's/"CodTipoTransacion": "1"/"CodTipoTransacion": "77"/' "$factura" >"$tmp/rechazada.json"
cmp -s "$factura" "$tmp/rechazada.json" && falha "the refused document is the sample itself"

# Runs the example; its exit code in $saida, its output in $tmp/saida.txt
# (shown with each DE's Base64 cut to its first 40 characters).
saida=0
ejecuta() {
  saida=0
  "$tmp/emite_factura" "$base" "$1" "$tmp/servico.cfg" >"$tmp/saida.txt" || saida=$?
  sed -E 's/("XMLBase64": ?")([A-Za-z0-9+\/]{40})[A-Za-z0-9+\/=]*"/\1\2..."/g' "$tmp/saida.txt"
}

ejecuta "$factura"
[ "$saida" = 0 ] || falha "the first invoice exits $saida"
grep -Eq '"CodRetorno" ?: ?"100"' "$tmp/saida.txt" || falha "the first invoice was not approved"
grep -q '^Pendientes: {"Pendentes":{"Quantidade":0,' "$tmp/saida.txt" || falha "documents were left pending"
for tabla in TabelaCodigosDescricoes TabelaMonedas TabelaPaises TabelaDepartamentos TabelaDistritos TabelaCiudades; do
  [ -s "$base/$tabla.json" ] || falha "no $tabla.json downloaded into the base"
done

ejecuta "$tmp/rechazada.json"
[ "$saida" = 1 ] || falha "the refused invoice exits $saida"
grep -Eq '"CodRetorno" ?: ?"227"' "$tmp/saida.txt" || falha "the refused invoice has no code 227"

para_servico
ejecuta "$factura"
[ "$saida" = 0 ] || falha "the invoice issued in contingency exits $saida"
grep -Eq '"CodRetorno" ?: ?"108"' "$tmp/saida.txt" || falha "the invoice was not issued in contingency"

# The CMake package names the same library.
mkdir -p "$tmp/cmake"
cat >"$tmp/cmake/CMakeLists.txt" <<'FIM'
cmake_minimum_required(VERSION 3.20)
project(exemplo C)
find_package(zelvaroframework 1.2 REQUIRED)
add_executable(emite_factura emite_factura.c)
target_link_libraries(emite_factura PRIVATE zelvaroframework::zelvaroframework)
FIM
cp "$raiz/examples/emite_factura.c" "$tmp/cmake/"
cmake -S "$tmp/cmake" -B "$tmp/cmake/build" -DCMAKE_PREFIX_PATH="$prefixo" >"$tmp/cmake.log" 2>&1 &&
  cmake --build "$tmp/cmake/build" >>"$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; falha "the CMake package does not build the example"; }
echo "verifica_instalacao: installed library and zfw, pkg-config and CMake builds; on an empty base an accepted invoice (exit 0), a refused one (exit 1), one in contingency (exit 0)"
