#!/usr/bin/env bash
# --json with two networks: every stdout line is one JSON object that python's parser
# takes; records carry time, network, point and "value" for text or "hex" for other bytes
# (and always in hex mode); status changes are objects of their own.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

socat_pair "$T/a" "$T/a-far"
socat_pair "$T/b" "$T/b-far"
cat > "$T/config" <<CONF
[network a]
port = $T/a
[network b]
port = $T/b
hex
CONF
start_host --config "$T/config" --json
wait_for "$T/out" '"network":"b","status":"online"'
exec {A}<> "$T/a-far"
exec {B}<> "$T/b-far"
printf 'say "hi"\\ \t\033[0m caf\303\251' >&"$A"
wait_for "$T/out" '"network":"a","point":1,"value"'
printf '\377\376 not text' >&"$A"
wait_for "$T/out" '"network":"a","point":1,"hex"'
printf 'AB\000' >&"$B"
wait_for "$T/out" '"network":"b","point":1,"hex"'
end_input
[ "$HOST_STATUS" -eq 0 ] || fail "exit status $HOST_STATUS"

python3 - "$T/out" <<'PY' || fail "stdout is not the JSON lines expected"
import json, re, sys
lines = open(sys.argv[1], "rb").read().split(b"\n")
assert lines[-1] == b"", "the output does not end with a newline"
objects = [json.loads(line) for line in lines[:-1]]
stamp = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
for o in objects:
    assert stamp.match(o["time"]), o
    assert o["network"] in ("a", "b"), o
records = [o for o in objects if "point" in o]
statuses = [(o["network"], o["status"]) for o in objects if "status" in o]
a_text = "".join(o.get("value", "") for o in records if o["network"] == "a")
assert 'say "hi"\\ \t\x1b[0m caf\u00e9' in a_text, repr(a_text)
a_hex = "".join(o.get("hex", "") for o in records if o["network"] == "a")
assert bytes.fromhex(a_hex) == b"\xff\xfe not text", a_hex
b_hex = "".join(o["hex"] for o in records if o["network"] == "b")
assert bytes.fromhex(b_hex) == b"AB\x00", b_hex
assert all("value" not in o for o in records if o["network"] == "b"), "hex mode gave a value"
for n in ("a", "b"):
    mine = [s for (net, s) in statuses if net == n]
    assert mine[-1] == "offline" and "online" in mine, (n, mine)
PY
