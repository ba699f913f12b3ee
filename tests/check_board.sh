# The simulated board of the shell checks of the tools, sourced by
# monitor_checks.sh and calibrate_checks.sh after testenv.sh. One board at a
# time, in its own folder, on COM11 (COM12 is /dev/null) for the native
# library (QX_COM_DIR) and under Wine (dosdevices). Sets S (the board's
# folder), SIM_PID and SIM_CTL (its control port).
SIM_PID="" SIM_CTL="" S=""
# check_board_start BASE NAME [qxsim options]
check_board_start() {
  check_board_stop
  S=$1/$2; shift 2
  rm -rf "$S"; mkdir -p "$S/dev" "$S/run"
  qxsim_up "$S/ready" "$S/sim.log" "$S/sim.log" "$NATIVE/bin/qxsim" --link "$S/board" "$@" || return 1
  SIM_PID=$QXSIM_PID SIM_CTL=$QXSIM_PORT
  ln -sfn "$S/board" "$S/dev/com11"
  ln -sfn /dev/null "$S/dev/com12"
  export QX_COM_DIR=$S/dev
  if [ -d "$WINEPREFIX/dosdevices" ]; then
    ln -sfn "$S/board" "$WINEPREFIX/dosdevices/com11"
    ln -sfn /dev/null "$WINEPREFIX/dosdevices/com12"
  fi
}
check_board_stop() {
  [ -n "$SIM_PID" ] && { kill "$SIM_PID" 2>/dev/null; wait "$SIM_PID" 2>/dev/null; }
  SIM_PID=""
}
