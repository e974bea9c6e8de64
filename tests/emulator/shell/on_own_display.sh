#!/bin/sh
# Runs a command on a virtual X display of its own. Xvfb picks a free display number itself
# (-displayfd), so that window tests run side by side with no lock: none of them spends its time
# limit waiting for another. The display stays up as long as the command runs: without -noreset
# the server resets each time its last client leaves, and a client coming then finds none.
# KELO_XVFB_SCREEN chooses the screen (width x height x depth), 1280x1024x24 unless set.
dir=$(mktemp -d) || exit 1
mkfifo "$dir/display" || exit 1
Xvfb -displayfd 3 -screen 0 "${KELO_XVFB_SCREEN:-1280x1024x24}" -nolisten tcp -noreset \
  3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
read -r display <"$dir/display"
if [ -z "$display" ]; then
  echo "Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
DISPLAY=":$display" "$@"
