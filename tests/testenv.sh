# The tests' surroundings, for ./run, the CTest fixtures and launcher of
# both builds, and the shell checks: the private Wine prefix, the simulator
# and its control port, the simulated board on a virtual serial line, and
# the checks' counting. Sourced by bash; NATIVE is the native build that
# holds bin/qxsim and lib/libfakemodem32.so, WINEPREFIX the prefix.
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

# ---- the simulator
# qxsim_up READY OUT ERR QXSIM [options]: starts the simulator QXSIM (its
# path, or setsid and its path) in the background with its options and a
# control port on a free loopback port, which it writes to READY once it
# serves. Its standard output goes to OUT, its standard error to ERR (one
# file when they are the same). Waits up to 5 s for READY; QXSIM_PID is the
# process, QXSIM_PORT the control port. A simulator that does not start is
# ended, and what it said is shown on the standard error.
QXSIM_PID="" QXSIM_PORT=""
# ended PID: the process has ended (a child that has is a zombie until it
# is waited for).
ended() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)
  [ -z "$state" ] || [ "$state" = Z ]
}
qxsim_up() {
  local ready=$1 out=$2 err=$3 _; shift 3
  rm -f "$ready"
  if [ "$out" = "$err" ]; then
    "$@" --control 0 --ready-file "$ready" >"$out" 2>&1 </dev/null &
  else
    "$@" --control 0 --ready-file "$ready" >"$out" 2>"$err" </dev/null &
  fi
  QXSIM_PID=$!
  for _ in $(seq 1 100); do
    [ -s "$ready" ] && break
    ended "$QXSIM_PID" && break
    sleep 0.05
  done
  if [ ! -s "$ready" ]; then
    echo "== the simulated board did not start: $*" >&2
    cat "$err" >&2
    kill "$QXSIM_PID" 2>/dev/null
    wait "$QXSIM_PID" 2>/dev/null
    QXSIM_PID="" QXSIM_PORT=""
    return 1
  fi
  QXSIM_PORT=$(cat "$ready")
}
# sim_ask PORT LINE: sends one line to the control port PORT and prints the
# one-line answer as it came; fails when none comes within 5 s.
sim_ask() {
  local fd answer rc=0
  exec {fd}<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf '%s\n' "$2" >&"$fd"
  IFS= read -r -t 5 answer <&"$fd" || rc=1
  exec {fd}>&-
  printf '%s\n' "$answer"
  return $rc
}
# sim_ok PORT LINE: the same without blanks at its ends ("ok" for "ok "
# after an empty list), failing unless it is "ok" or begins with "ok ".
sim_ok() {
  local answer
  answer=$(sim_ask "$1" "$2")
  read -r answer <<<"$answer"
  printf '%s\n' "$answer"
  [ "${answer%% *}" = ok ]
}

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
  qxsim_up "$dir/ready" "$dir/sim.log" "$dir/sim.log" ${BOARD_OWN_SESSION:+setsid} "$NATIVE/bin/qxsim" \
    --link "$dir/board" "$@" || return 1
  BOARD_PID=$QXSIM_PID
  echo "$BOARD_PID" >"$dir/pid"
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

# ---- the shell checks
# check NAME COMMAND...: runs COMMAND and prints a GoogleTest-style line for
# NAME, counted in pass and fail. CHECK_ONLY=REGEX runs only the names it
# matches. checks_summary closes with the totals; a script with a failed
# check then exits with 1.
pass=${pass:-0} fail=${fail:-0}
check() {
  [ -n "${CHECK_ONLY:-}" ] && ! [[ $1 =~ $CHECK_ONLY ]] && return 0
  if "${@:2}"; then pass=$((pass + 1)); echo "[       OK ] $1"; else fail=$((fail + 1)); echo "[  FAILED  ] $1"; fi
}
checks_summary() {
  echo "[  PASSED  ] $pass tests."
  [ "$fail" -eq 0 ] || { echo "[  FAILED  ] $fail tests, listed above"; exit 1; }
}
