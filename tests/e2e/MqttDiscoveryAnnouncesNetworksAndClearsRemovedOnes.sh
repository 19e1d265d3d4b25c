#!/usr/bin/env bash
# --mqtt-discovery homeassistant with two networks: each string point has a retained
# sensor and text config that parses as JSON with the keys Home Assistant requires (an
# integer point has none); a reload that removes a network clears its configs (an empty
# retained message each), and the other network's stay.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_broker
for n in a b; do socat_pair "$T/$n" "$T/$n-far"; done
cat > "$T/config" <<CONF
[network a]
port = $T/a
[network b]
port = $T/b
point = 1:40:string:line
point = 2:40:integer:count
CONF
subscribe "$T/sub" watcher 'homeassistant/#'
start_host --config "$T/config" --input none --mqtt "127.0.0.1:$BROKER_PORT" --mqtt-prefix site/gw \
  --mqtt-discovery homeassistant
wait_for "$T/err" '^plugin-host: MQTT: connected to '

# The config topics of network N: a sensor and a text for its point 1.
topics_of() {
  echo "homeassistant/sensor/site_2Fgw/$1_1/config"
  echo "homeassistant/text/site_2Fgw/$1_1/config"
}
for n in a b; do
  for topic in $(topics_of "$n"); do wait_for "$T/sub" "^$topic [0-9a-f]" 10; done
done

# What the broker keeps: exactly these four, and each a config Home Assistant takes.
mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t 'homeassistant/#' --retained-only -C 4 -W 10 \
  -F '%t %x' > "$T/retained" || fail "the broker does not keep four configs: $(cat "$T/retained")"
python3 - "$T/retained" <<'PY' || fail "a config is not what Home Assistant requires"
import json, sys
seen = set()
for line in open(sys.argv[1]):
    topic, payload = line.split()
    config = json.loads(bytes.fromhex(payload))
    parts = topic.split("/")
    kind, network = parts[1], parts[3].split("_")[0]
    records = f"site/gw/{network}/1"
    assert config["unique_id"], topic
    if kind == "sensor":
        assert config["state_topic"] == records, config
    else:
        assert kind == "text" and config["command_topic"] == records + "/set", config
    topics = [a["topic"] for a in config["availability"]]
    assert topics == ["site/gw/status", f"site/gw/{network}/status"], topics
    assert config["device"]["identifiers"] == [f"site/gw/{network}"], config
    seen.add((kind, network, config["unique_id"]))
assert len({s[2] for s in seen}) == 4, seen
PY

# A reload without b: b's configs are cleared, a's stay.
printf '[network a]\nport = %s\n' "$T/a" > "$T/config"
kill -HUP "$HOST_PID"
wait_for "$T/err" '^plugin-host: reloaded '
for topic in $(topics_of b); do wait_for "$T/sub" "^$topic \$" 10; done
mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t 'homeassistant/#' --retained-only -C 2 -W 10 \
  -F '%t' | sort > "$T/kept" || fail "a's configs are gone: $(cat "$T/kept")"
[ "$(cat "$T/kept")" = "$(topics_of a | sort)" ] || fail "the broker keeps $(tr '\n' ' ' < "$T/kept")"
# Nothing of b is retained any more (absence: a bounded wait for what never comes).
mosquitto_sub -h 127.0.0.1 -p "$BROKER_PORT" -t 'homeassistant/+/site_2Fgw/b_1/config' \
  --retained-only -W 2 -F '%t %x' > "$T/b-left" || true  # its time is up: nothing came
[ ! -s "$T/b-left" ] || fail "b's configs are still retained: $(cat "$T/b-left")"

kill -TERM "$HOST_PID"
wait_exit 20
[ "$HOST_STATUS" -eq 143 ] || fail "exit status $HOST_STATUS after SIGTERM"
# At the stop the entities stay, unavailable: a's configs are not cleared.
! grep -q "^homeassistant/sensor/site_2Fgw/a_1/config \$" "$T/sub" || fail "the stop cleared a's config"
