#!/usr/bin/env bash
# The tour of `make demo`: the norvak tool on virtual instruments.
#   tools/norvak/demo.sh PATH/TO/norvak [OUTPUT_DIR]
# The recording's plot is left in OUTPUT_DIR (default build/demo).
set -euo pipefail
norvak=${1:-build/native/norvak}
out=${2:-build/demo}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d -t norvak-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
out=$(cd "$out" && pwd)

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
    step actual 0 --channels T1,I1,U1,F1,CAN1,F2,Z1,D1
    step stream 0 --channels T1,I1,U1,F1,CAN1 --interval 200 --time 3
fi
# Virtual instruments live as long as one norvak process: the recording and its
# download run as one script, the download drawing its plot.
sed "s|^download \(.*\)$|download \1 --plot $out/recording.svg|" \
    "$here/demo-recording.nvk" >"$work/demo-recording.nvk"
printf '\n\033[1m$ norvak run %s\033[0m\n' "demo-recording.nvk"
"$norvak" run "$work/demo-recording.nvk" | sed 's/^/  /'
printf '\nThe recording as a chart: %s\n' "$out/recording.svg"
