#!/usr/bin/env bash
# split = crlf with a bound of 200 bytes: lines of random length, sent in pieces that cut
# a CRLF between two writes (so across records and ticks), and one line of 500 bytes,
# reach P/line/1 one message per line, the long one cut at the bound; a partial line goes
# as it is at its timeout, and the stop sends the partial line it holds. Joined, the
# messages are every byte sent; stdout shows the same messages. Then --json with
# split = lf and split-keep = no: one JSON record per line, without its delimiter (an
# empty line shown with --show-empty).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_broker
socat_pair "$T/a" "$T/a-far"
subscribe "$T/sub" splitter 'split/test/line/1'
start_host "$T/a" --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-prefix split/test --split crlf \
  --split-max 200 --split-timeout $(( 1500 * PH_SLOW ))
wait_for "$T/err" '^plugin-host: online$'

# The lines, the pieces they are written in, and the messages expected, in hex.
python3 - "$T" <<'PY'
import random, sys
t = sys.argv[1]
rng = random.Random(24)
alphabet = b"abcdefghijklmnopqrstuvwxyz0123456789 -\r\n"
lines = []
for i in range(60):
    line = bytes(rng.choice(alphabet[:-1]) for _ in range(rng.randrange(0, 150)))
    lines.append(line.replace(b"\r", b"r") if line.endswith(b"\r") else line)
lines.insert(30, bytes(rng.choice(alphabet[:38]) for _ in range(500)))
stream = b"".join(line + b"\r\n" for line in lines)
# Pieces: cut after some '\r' of a line end, and at random places.
pieces, start = [], 0
for at in range(len(stream)):
    if stream[at:at + 2] == b"\r\n" and rng.random() < 0.3 or rng.random() < 0.002:
        pieces.append(stream[start:at + 1])
        start = at + 1
pieces.append(stream[start:])
for i, piece in enumerate(pieces):
    open(f"{t}/piece{i:03d}", "wb").write(piece)
expected = []
for line in lines:
    whole = line + b"\r\n"
    expected += [whole[k:k + 200] for k in range(0, len(whole), 200)]
expected += [b"partial-no-end", b"tail-at-stop"]
open(f"{t}/expected", "w").write("".join(m.hex() + "\n" for m in expected))
open(f"{t}/expected-out", "w").write("".join(
    "1 " + m.decode().replace("\r", "\\r").replace("\n", "\\n") + "\n" for m in expected))
print(len(pieces), "pieces,", len(expected), "messages", file=sys.stderr)
PY
exec {A}<> "$T/a-far"
for piece in "$T"/piece*; do
  cat "$piece" >&"$A"
  # A piece that ends in the CR of a line end waits past a tick for its LF.
  if [ "$(tail -c 1 "$piece" | xxd -p)" = 0d ]; then sleep 0.15; fi
done
expected=$(wc -l < "$T/expected")
wait_for "$T/sub" "^split/test/line/1 $(sed -n "$(( expected - 2 ))p" "$T/expected")\$" 30

printf 'partial-no-end' >&"$A"
wait_for "$T/sub" "^split/test/line/1 $(printf partial-no-end | xxd -p)\$" 10
printf 'tail-at-stop' >&"$A"
wait_for "$T/out" '^1 partial-no-end$'
sleep 0.3  # the partial line is in plugin-host before the input ends
end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"
wait_for "$T/sub" "^split/test/line/1 $(printf tail-at-stop | xxd -p)\$" 10
awk '{ print $2 }' "$T/sub" > "$T/got"
diff "$T/expected" "$T/got" > "$T/diff" || fail "the messages differ: $(head -n 6 "$T/diff")"
grep '^1 ' "$T/out" > "$T/got-out" || true
diff "$T/expected-out" "$T/got-out" > "$T/diff" || fail "stdout differs: $(head -n 6 "$T/diff")"

# --json, split at LF, the delimiter left out.
socat_pair "$T/b" "$T/b-far"
start_host "$T/b" --json --show-empty --split lf --split-keep=no --split-timeout $(( 1000 * PH_SLOW ))
wait_for "$T/out" '"status":"online"'
exec {B}<> "$T/b-far"
printf 'alpha\nbe' >&"$B"
sleep 0.15
printf 'ta\n\ngam' >&"$B"
wait_for "$T/out" '"value":"gam"' 10
end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"
python3 - "$T/out" <<'PY' || fail "the JSON records are not the lines"
import json, sys
values = [r["value"] for r in map(json.loads, open(sys.argv[1])) if "value" in r]
assert values == ["alpha", "beta", "", "gam"], values
PY
