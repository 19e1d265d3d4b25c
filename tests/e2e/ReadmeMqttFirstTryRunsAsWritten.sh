#!/usr/bin/env bash
# The README's MQTT first try, its commands read from the README and run as written, in a
# folder of their own, with two changes: the broker's port is a free one, and the programs
# that run in the foreground there (the subscriber, the publisher of the second terminal)
# run in the background here, their output kept. The subscriber must see the retained
# statuses, and then the set message back from the scale's echo peer.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

readme="$(dirname "${BASH_SOURCE[0]}")/../../README.md"
# The indented lines of the first two code blocks after "A first try on one machine".
awk '/A first try on one machine/ { on = 1 }
     on && /^    / { sub(/^    /, ""); print; inblock = 1; next }
     on && inblock && !/^    / { inblock = 0; if (++blocks == 2) exit }' "$readme" > "$T/try"
[ "$(wc -l < "$T/try")" -ge 4 ] || fail "no first try in the README: $(cat "$T/try")"
grep -q '^plugin-host .*--input none' "$T/try" || fail "the try's plugin-host reads the terminal"
port=$(grep -o -- '-p [0-9]*' "$T/try" | head -n 1 | cut -d' ' -f2)
[ -n "$port" ] || fail "the try names no broker port"
if [ "$(grep -o -- "-p [0-9]*" "$T/try" | sort -u | wc -l)" -ne 1 ]; then
  fail "the try names more than one port"
fi
grep -q "127.0.0.1:$port" "$T/try" || fail "plugin-host is not pointed at port $port"

free=$(free_port)
cd "$T"
while IFS= read -r line; do
  line=${line//$port/$free}
  case "$line" in
    plugin-host*) line="$PH_EMULATOR \"$PLUGIN_HOST\"${line#plugin-host}" ;;
    mosquitto_sub*) line="${line} > sub.out 2> sub.err &" ;;
    mosquitto_pub*)
      # The second terminal: once the subscriber shows that plugin-host is connected.
      wait_for "$T/sub.out" '^site-a/dock/scale/status online$' 20
      ;;
  esac
  eval "$line"
  case "$line" in *'&') PIDS+=("$!") ;; esac
  case "$line" in
    mosquitto\ -p*)
      # What a person typing gives it: the moment until the next command.
      for _ in $(seq 100); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1', $free), 1)" 2>/dev/null && break
        sleep 0.05
      done ;;
  esac
done < "$T/try"

wait_for "$T/sub.out" '^site-a/dock/scale/1 TARE$' 20
for topic in site-a/dock/status site-a/dock/scale/status site-a/dock/reader/status; do
  grep -q "^$topic online$" "$T/sub.out" || fail "the subscriber saw no '$topic online'"
done
echo "the README's first try: statuses and the echoed set message reached the subscriber"
