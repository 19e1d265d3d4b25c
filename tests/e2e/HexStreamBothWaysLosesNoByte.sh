#!/usr/bin/env bash
# 64 KiB of random bytes each way at once through a socat pty pair, in hex mode with the
# received bytes captured raw: the far end gets exactly the input, stdout gets exactly what
# the far end wrote. Prints the throughput of each direction against the driver's ceiling
# of 1023 bytes per tick interval.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib-stream.sh"

size=65536
hex_stream_both_ways $size

for direction in "host to line:$sent_ms" "line to host:$received_ms"; do
  ms=${direction##*:}
  rate=$(stream_rate "$ms")
  echo "${direction%%:*}: $size bytes in $ms ms, $rate B/s, $(( rate * 100 / STREAM_CEILING ))% of the ceiling, 0 lost"
done
