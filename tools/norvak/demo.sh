#!/usr/bin/env bash
# The tour of `make demo`: the norvak tool on virtual instruments.
#   tools/norvak/demo.sh PATH/TO/norvak
set -euo pipefail
norvak=${1:-build/native/norvak}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d -t norvak-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT

step() {
    printf '\n\033[1m$ norvak %s\033[0m\n' "$*"
    "$norvak" "$@"
}

step version
step list
step info 0
step channels 0
step filters 1
if "$norvak" --help | grep -q '^  stream '; then
    step actual 0 --channels A1,A2,A3
    step stream 0 --channels A1,A2,A3,F1 --interval 200 --time 3
fi
# Virtual instruments live as long as one norvak process: the recording and its
# download run as one script.
printf '\n\033[1m$ norvak run %s\033[0m\n' "demo-recording.nvk"
"$norvak" run "$here/demo-recording.nvk" | sed 's/^/  /'
