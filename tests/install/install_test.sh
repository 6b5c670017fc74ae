#!/usr/bin/env bash
# Installs the build into a fresh prefix and runs the installed programs there, with nothing of
# the build folder or the source tree in reach: orvel-audio's self-test, and a sign-in request
# that the agent refuses.
#   install_test.sh <cmake> <build folder>
set -euo pipefail
cmake=$1
build=$2
work=$(mktemp -d /tmp/orvel-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"

# Exactly the two programs, in the GNU layout's bindir.
found=$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')
expected="./bin/orvel-audio ./bin/orvel-signin "
if [ "$found" != "$expected" ]; then
  echo "installed files: '$found', expected '$expected'" >&2
  exit 1
fi

# Runs an installed program from an empty folder with a minimal environment; checks its exit
# status, its standard output byte for byte and that its standard error stays empty.
check() {
  local name=$1 input=$2 expected=$3
  shift 3
  local status=0
  (cd "$work" && printf '%s' "$input" |
    env -i PATH=/usr/bin:/bin HOME="$work" ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} \
      ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} ${TSAN_OPTIONS:+TSAN_OPTIONS="$TSAN_OPTIONS"} \
      "$prefix/bin/$name" "$@" >"$work/out" 2>"$work/err") || status=$?
  if [ "$status" != 0 ] || [ "$(cat "$work/out")" != "$expected" ] ||
    [ "$(wc -l <"$work/out")" != 1 ] || [ -s "$work/err" ]; then
    echo "$name $*: status $status, output:" >&2
    cat "$work/out" "$work/err" >&2
    exit 1
  fi
  echo "installed $name $*: $(cat "$work/out")"
}

check orvel-audio "" '{"ok":true,"test":"buffer-wrap-overflow-flush"}' --self-test
check orvel-signin '{"url":"http://accounts.google.com/o/oauth2/v2/auth"}
' '{"error":"invalid_request"}'
