#!/usr/bin/env bash
# 1 MiB of random bytes each way at once through one socat pty pair, hex mode, received
# bytes captured raw, with the driver's interval at 100 ms: a tick whenever the port has
# bytes to read or bytes wait to go out carries both directions well above the 10,230 B/s
# that one tick per interval allows (1023 bytes a tick), and every byte arrives in order.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib-stream.sh"

size=1048576
# At the old ceiling 1 MiB takes 103 s; the waits are bounded well below that.
hex_stream_both_ways $size

for direction in "host to line:$sent_ms" "line to host:$received_ms"; do
  ms=${direction##*:}
  rate=$(stream_rate "$ms")
  echo "${direction%%:*}: $size bytes in $ms ms, $rate B/s, $(( rate * 100 / STREAM_CEILING ))% of one tick per interval"
  [ "$rate" -gt $STREAM_CEILING ] || fail "${direction%%:*} carried $rate B/s, not above $STREAM_CEILING"
done
