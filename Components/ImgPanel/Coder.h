#pragma once
// Adaptive binary arithmetic decoder of the QM family (the JPEG arithmetic coder's
// decoding procedure with its 113 probability states) reading from an Hbstream.
#include <cstdint>
#include <vector>

namespace pelmora {

struct Hbstream;

// One row of the probability estimation table.
struct QmState {
    uint16_t Qe;
    uint8_t NextMps;
    uint8_t NextLps;
    uint8_t Switch;
};
constexpr int QmStateCount = 113;
extern const QmState QmStates[QmStateCount];

struct EntropyCodecData {
    int BytesRead = 0;       // code bytes taken from the stream
    int EscapeMode = 0;      // 1: FF bytes are escaped (FF 00 stuffing, FF 02 end)
    int ExpectedLength = -1; // unused with escape mode
    Hbstream* Stream = nullptr;
    std::vector<int> Index; // probability state per context
    std::vector<int> Mps;   // more probable symbol per context
    uint32_t C = 0;         // code register; Cx = C >> 16
    uint16_t A = 0;         // interval register, 0 standing for 0x10000
    int EndOfData = 0;      // the FF 02 marker has been read
    int CT = 0;             // bits left in the low byte of C
    int Stop = 0;           // set by the zerotree decoder to end a plane
};

// Allocates count contexts (state 0, MPS 0) and primes C with three code bytes.
// Raises "MEM allocation failed" when the contexts cannot be had; stream errors pass on.
bool ecd_open(Hbstream* stream, int contexts, EntropyCodecData* state);
// Decodes one decision (0 or 1) in context cx.
int ecd_decode(EntropyCodecData* state, int cx);
// Releases the context arrays; null is accepted.
void ecd_close(EntropyCodecData* state);

// Steps of the decoder, exposed for tests.
uint8_t ecd_next_byte(EntropyCodecData* state);
void ecd_byte_in(EntropyCodecData* state);
void ecd_renorm(EntropyCodecData* state);

} // namespace pelmora
