# The tests' surroundings, for ./run, the CTest fixtures and launcher of
# both builds, and the shell checks: the private Wine prefix, and the
# simulated board on a virtual serial line. Sourced by bash; NATIVE is the
# native build that holds bin/qxsim and lib/libfakemodem32.so, WINEPREFIX
# the prefix.
export WINEDEBUG=${WINEDEBUG:--all}
# The x86 prefix is a 32-bit one: with wine64 installed, a new prefix would
# be 64-bit by default.
export WINEARCH=${WINEARCH:-win32}

# ---- Wine
# wine_ready: makes the prefix once, and starts a server for it that stays
# (QX_WINE_LINGER seconds after its last program, else until wine_down).
# The prefix's services start here with no terminal or pipe: services
# started by a later program would keep that program's output open. Safe
# to call from programs running at once.
wine_ready() {
  mkdir -p "$WINEPREFIX"
  # The lock's descriptor is closed for what starts under it: a server or
  # service that kept it would hold the lock as long as it runs.
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.qx-ready" ]; then
      echo "== making a private Wine prefix" >&2
      WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1 </dev/null 9>&-
      wineserver -w 9>&-
      touch "$WINEPREFIX/.qx-ready"
    fi
    # wineserver -p answers 2 when a server already runs for the prefix.
    if wineserver -p${QX_WINE_LINGER:-} >/dev/null 2>&1 </dev/null 9>&-; then
      wine cmd /c exit >/dev/null 2>&1 </dev/null 9>&- || true
    fi
  ) 9>"$WINEPREFIX.lock"
}
# Ends the Wine server and its services, which would otherwise keep the
# terminal or pipe of the last Windows program open.
wine_down() { wineserver -k >/dev/null 2>&1 || true; }
# A Windows program under Wine, with the modem-line preload a pseudo-terminal
# needs, for the 32-bit and the 64-bit loader: each loader and helper says
# "wrong ELF class" about the other's and goes on.
wine_preload() { echo "$NATIVE/lib/libfakemodem32.so $NATIVE/lib/libfakemodem64.so"; }
wine_run() { LD_PRELOAD=$(wine_preload) wine "$@"; }

# ---- the simulated board
# board_up DIR [qxsim options]: starts the board at DIR/board, links COM5 to
# it and COM7 to /dev/null in DIR/dev (the folder QX_COM_DIR names to the
# native build) and exports QX_SIM_CONTROL and QX_COM_DIR. BOARD_PID is the
# board's process, also kept in DIR/pid. BOARD_OWN_SESSION=1 keeps a
# terminal's Ctrl-C from the board, so that the program it serves still has
# a board while it stops.
BOARD_PID=""
board_up() {
  local dir=$1; shift
  rm -rf "$dir"; mkdir -p "$dir/dev"
  ${BOARD_OWN_SESSION:+setsid} "$NATIVE/bin/qxsim" --link "$dir/board" --control 0 --ready-file "$dir/ready" "$@" \
    >"$dir/sim.log" 2>&1 </dev/null &
  BOARD_PID=$!
  echo "$BOARD_PID" >"$dir/pid"
  local _
  for _ in $(seq 1 100); do [ -s "$dir/ready" ] && break; sleep 0.05; done
  [ -s "$dir/ready" ] || { echo "== the simulated board did not start" >&2; cat "$dir/sim.log" >&2; return 1; }
  ln -sfn "$dir/board" "$dir/dev/com5"
  ln -sfn /dev/null "$dir/dev/com7"
  board_env "$dir"
}
# board_env DIR: exports what a test program needs to reach the board of DIR.
board_env() {
  [ -s "$1/ready" ] && export QX_SIM_CONTROL=$(cat "$1/ready")
  export QX_COM_DIR=$1/dev
}
# board_on_wine DIR: the same COM5 and COM7 for Windows programs.
board_on_wine() {
  mkdir -p "$WINEPREFIX/dosdevices"
  rm -f "$WINEPREFIX"/dosdevices/com*
  ln -sfn "$1/board" "$WINEPREFIX/dosdevices/com5"
  ln -sfn /dev/null "$WINEPREFIX/dosdevices/com7"
}
# board_down [DIR]: ends the board started here, or the one DIR/pid names
# (started by another program: the CTest fixture's start and stop are two).
board_down() {
  local pid=$BOARD_PID _
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  elif [ -n "${1:-}" ] && [ -f "$1/pid" ]; then
    pid=$(cat "$1/pid")
    # Only the board of that folder, never a process that took its number.
    if grep -qaF -- "$1/board" "/proc/$pid/cmdline" 2>/dev/null; then
      kill "$pid" 2>/dev/null
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    fi
  fi
  if [ -n "${1:-}" ]; then rm -f "$1/pid" "$1/ready"; fi
  BOARD_PID=""
}
