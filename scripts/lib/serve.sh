# Shell helpers for the demo and the benchmarks: start devserver on a release that mkupdate
# published, and lay out a program folder that trusts the throwaway CA. Source this file; it runs
# nothing.

# tv_start_devserver BUILD_DIR CA_DIR RELEASE_DIR LOG_DIR [devserver options...]
# RELEASE_DIR "" serves no release (uploads only; give --upload-dir). Sets TV_DEVSERVER_PID and
# TV_DEVSERVER_PORT.
tv_start_devserver() {
  local build="$1" ca="$2" release="$3" logs="$4"
  shift 4
  local root=()
  [[ -n "$release" ]] && root=(--root "$release")
  "$build/tools/devserver/devserver" --cert "$ca/server.pem" --key "$ca/server.key" \
    "${root[@]}" "$@" > "$logs/devserver.out" 2> "$logs/devserver.log" &
  TV_DEVSERVER_PID=$!
  for _ in $(seq 1 500); do
    if grep -q '^listening 127.0.0.1:' "$logs/devserver.out" 2>/dev/null; then
      TV_DEVSERVER_PORT="$(sed -n 's/^listening 127.0.0.1:\([0-9]*\).*/\1/p' "$logs/devserver.out")"
      return 0
    fi
    sleep 0.02
  done
  echo "devserver did not start; see $logs/devserver.log" >&2
  return 1
}

# tv_program_folder BUILD_DIR PROGRAM_DIR PORT CA_FILE: Bootrelay with its settings file beside it.
tv_program_folder() {
  local build="$1" program="$2" port="$3" ca_file="$4"
  mkdir -p "$program"
  cp "$build/bootrelay/Bootrelay" "$program/"
  printf 'server_host = 127.0.0.1\nserver_port = %s\nextra_ca_file = %s\n' "$port" "$ca_file" \
    > "$program/Bootrelay.settings"
}
