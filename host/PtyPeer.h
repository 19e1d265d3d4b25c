// Pseudo-terminal pairs and the far end that plugin-host plays on them: an echo peer, or
// a relay to a second pair whose far end another program attaches to.
#ifndef PLUGIN_HOST_PTY_PEER_H
#define PLUGIN_HOST_PTY_PEER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PtyPair {
    int master = -1;
    int slave = -1;  // kept open so the pair lives while ports on it close and reopen
    std::string path;
};

// Opens a pair in raw mode; on failure returns false with the system's reason.
bool MakePtyPair(PtyPair* pair, std::string* error);
void ClosePtyPair(PtyPair* pair);

// Copies bytes from one master to another (or to itself: an echo), holding at most
// kPumpBuffer bytes; while that is full it reads no more, so the writer waits.
struct Pump {
    static const size_t kPumpBuffer = 4096;
    int from = -1;
    int to = -1;
    std::vector<uint8_t> buffer;
    uint64_t moved = 0;
};

// The poll events the pump wants on from and on to.
short PumpReadEvents(const Pump& pump);
short PumpWriteEvents(const Pump& pump);
// Reads what is there and writes what it can, without waiting.
void RunPump(Pump& pump);

#endif  // PLUGIN_HOST_PTY_PEER_H
