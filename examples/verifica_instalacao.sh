#!/usr/bin/env bash
# Installs a build into a scratch prefix, checks what the prefix holds,
# builds examples/emite_factura.c against it with pkg-config's flags only,
# and runs it against the stand-in of the issuing service.
# Usage: examples/verifica_instalacao.sh BUILD_DIR ZFW
set -euo pipefail
raiz=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
zfw=$2

tmp=$(mktemp -d)
servico_pid=
fim() {
  if [ -n "$servico_pid" ]; then kill "$servico_pid" 2>/dev/null || true; wait "$servico_pid" 2>/dev/null || true; fi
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

# Only pkg-config says where things are.
export PKG_CONFIG_PATH="$(dirname "$pc")"
cc -std=c99 -Wall -Wextra -pedantic -Werror "$raiz/examples/emite_factura.c" \
  $(pkg-config --cflags --libs zelvaroframework) -o "$tmp/emite_factura"

# The stand-in, on any free port; the settings it prints point the library at it.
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
base="$tmp/base"
mkdir -p "$base"
cp "$raiz"/tools/sample/Tabela*.json "$raiz/tools/sample/configura.xml" "$base/"

LD_LIBRARY_PATH="$(pkg-config --variable=libdir zelvaroframework)" \
  "$tmp/emite_factura" "$base" "$raiz/tools/sample/factura.json" "$tmp/servico.cfg" >"$tmp/saida.txt"
# Shown with each DE's Base64 cut to its first 40 characters.
sed -E 's/("XMLBase64": ?")([A-Za-z0-9+\/]{40})[A-Za-z0-9+\/=]*"/\1\2..."/g' "$tmp/saida.txt"
grep -Eq '"CodRetorno" ?: ?"100"' "$tmp/saida.txt" || falha "the invoice was not approved"
grep -q '^Pendientes: {"Pendentes":{"Quantidade":0,' "$tmp/saida.txt" || falha "documents were left pending"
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
echo "verifica_instalacao: installed library, pkg-config and CMake builds, an accepted invoice"
