#!/bin/sh
# libmervane exports its four functions and nothing else, and libtessel does not link it (the application
# opens it by path at run time).
set -eu
lib="$1"
tessel="$2"
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
expected="pelsot_charger pelsot_liberer pelsot_liberer_texte pelsot_traduire "
if [ "$exported" != "$expected" ]; then
  echo "libmervane exports: $exported" >&2
  echo "expected:           $expected" >&2
  exit 1
fi
if readelf -d "$tessel" | grep -q 'libmervane'; then
  echo "libtessel links libmervane" >&2
  exit 1
fi
echo "libmervane exports exactly: $exported"
