/*
 * Decodes binary decisions from an arithmetic-coded byte stream with the adaptive probability
 * states of the JPEG arithmetic coder. Each context keeps an index into QmStates and its more
 * probable symbol (MPS); ecd_decode splits the interval A by the state's Qe, compares it with the
 * code register C, moves the context's state and renormalises. ecd_next_byte takes bytes from the
 * Hbstream, removes 0xFF escapes and notes the end of the data. ecd_open must run before any
 * decode, and ecd_close frees the context arrays.
 */
#include "Components/ImgPanel/Coder.h"

#include "Components/ImgPanel/Hbstream.h"
#include "platform/Exception.h"

#include <new>

namespace pelmora {

// Probability estimation table of the JPEG arithmetic coder (ITU-T T.81, Table D.3).
// Columns: Qe, next index after an MPS, next index after an LPS, MPS switch.
const QmState QmStates[QmStateCount] = {
    {0x5A1D, 1, 1, 1},     {0x2586, 2, 14, 0},    {0x1114, 3, 16, 0},    {0x080B, 4, 18, 0},
    {0x03D8, 5, 20, 0},    {0x01DA, 6, 23, 0},    {0x00E5, 7, 25, 0},    {0x006F, 8, 28, 0},
    {0x0036, 9, 30, 0},    {0x001A, 10, 33, 0},   {0x000D, 11, 35, 0},   {0x0006, 12, 9, 0},
    {0x0003, 13, 10, 0},   {0x0001, 13, 12, 0},   {0x5A7F, 15, 15, 1},   {0x3F25, 16, 36, 0},
    {0x2CF2, 17, 38, 0},   {0x207C, 18, 39, 0},   {0x17B9, 19, 40, 0},   {0x1182, 20, 42, 0},
    {0x0CEF, 21, 43, 0},   {0x09A1, 22, 45, 0},   {0x072F, 23, 46, 0},   {0x055C, 24, 48, 0},
    {0x0406, 25, 49, 0},   {0x0303, 26, 51, 0},   {0x0240, 27, 52, 0},   {0x01B1, 28, 54, 0},
    {0x0144, 29, 56, 0},   {0x00F5, 30, 57, 0},   {0x00B7, 31, 59, 0},   {0x008A, 32, 60, 0},
    {0x0068, 33, 62, 0},   {0x004E, 34, 63, 0},   {0x003B, 35, 32, 0},   {0x002C, 9, 33, 0},
    {0x5AE1, 37, 37, 1},   {0x484C, 38, 64, 0},   {0x3A0D, 39, 65, 0},   {0x2EF1, 40, 67, 0},
    {0x261F, 41, 68, 0},   {0x1F33, 42, 69, 0},   {0x19A8, 43, 70, 0},   {0x1518, 44, 72, 0},
    {0x1177, 45, 73, 0},   {0x0E74, 46, 74, 0},   {0x0BFB, 47, 75, 0},   {0x09F8, 48, 77, 0},
    {0x0861, 49, 78, 0},   {0x0706, 50, 79, 0},   {0x05CD, 51, 48, 0},   {0x04DE, 52, 50, 0},
    {0x040F, 53, 50, 0},   {0x0363, 54, 51, 0},   {0x02D4, 55, 52, 0},   {0x025C, 56, 53, 0},
    {0x01F8, 57, 54, 0},   {0x01A4, 58, 55, 0},   {0x0160, 59, 56, 0},   {0x0125, 60, 57, 0},
    {0x00F6, 61, 58, 0},   {0x00CB, 62, 59, 0},   {0x00AB, 63, 61, 0},   {0x008F, 32, 61, 0},
    {0x5B12, 65, 65, 1},   {0x4D04, 66, 80, 0},   {0x412C, 67, 81, 0},   {0x37D8, 68, 82, 0},
    {0x2FE8, 69, 83, 0},   {0x293C, 70, 84, 0},   {0x2379, 71, 86, 0},   {0x1EDF, 72, 87, 0},
    {0x1AA9, 73, 87, 0},   {0x174E, 74, 72, 0},   {0x1424, 75, 72, 0},   {0x119C, 76, 74, 0},
    {0x0F6B, 77, 74, 0},   {0x0D51, 78, 75, 0},   {0x0BB6, 79, 77, 0},   {0x0A40, 48, 77, 0},
    {0x5832, 81, 80, 1},   {0x4D1C, 82, 88, 0},   {0x438E, 83, 89, 0},   {0x3BDD, 84, 90, 0},
    {0x34EE, 85, 91, 0},   {0x2EAE, 86, 92, 0},   {0x299A, 87, 93, 0},   {0x2516, 71, 86, 0},
    {0x5570, 89, 88, 1},   {0x4CA9, 90, 95, 0},   {0x44D9, 91, 96, 0},   {0x3E22, 92, 97, 0},
    {0x3824, 93, 99, 0},   {0x32B4, 94, 99, 0},   {0x2E17, 86, 93, 0},   {0x56A8, 96, 95, 1},
    {0x4F46, 97, 101, 0},  {0x47E5, 98, 102, 0},  {0x41CF, 99, 103, 0},  {0x3C3D, 100, 104, 0},
    {0x375E, 93, 99, 0},   {0x5231, 102, 105, 0}, {0x4C0F, 103, 106, 0}, {0x4639, 104, 107, 0},
    {0x415E, 99, 103, 0},  {0x5627, 106, 105, 1}, {0x50E7, 107, 108, 0}, {0x4B85, 103, 109, 0},
    {0x5597, 109, 110, 0}, {0x504F, 107, 111, 0}, {0x5A10, 111, 110, 1}, {0x5522, 109, 112, 0},
    {0x59EB, 111, 112, 1},
};

// Every context starts at state 0 with MPS 0. A = 0 stands for 0x10000: the first subtraction
// wraps it to 0x10000 - Qe. The three byte_in calls leave the first two bytes in bits 31..16 of C,
// where ecd_decode compares, and the third in bits 15..8.
bool ecd_open(Hbstream* stream, int contexts, EntropyCodecData* state) {
    try {
        state->Index.assign(static_cast<std::size_t>(contexts), 0);
        state->Mps.assign(static_cast<std::size_t>(contexts), 0);
    } catch (const std::bad_alloc&) {
        throw Exception("MEM allocation failed");
    }
    state->BytesRead = 0;
    state->EscapeMode = 1;
    state->ExpectedLength = -1;
    state->Stream = stream;
    state->C = 0;
    state->A = 0;
    state->EndOfData = 0;
    state->CT = 0;
    state->Stop = 0;
    ecd_byte_in(state);
    state->C <<= 8;
    ecd_byte_in(state);
    state->C <<= 8;
    ecd_byte_in(state);
    return true;
}

void ecd_close(EntropyCodecData* state) {
    if (state == nullptr) return;
    state->Index = {};
    state->Mps = {};
}

// 0xFF 0x00 stands for a data byte 0xFF and 0xFF 0x02 ends the data; afterwards every call returns
// 0 without reading, and any other byte after 0xFF throws. BytesRead counts both bytes of an
// escape.
uint8_t ecd_next_byte(EntropyCodecData* state) {
    if (state->EndOfData) return 0;
    const uint8_t b = hbs_read_byte(state->Stream);
    ++state->BytesRead;
    if (b != 0xFF) return b;
    const uint8_t e = hbs_read_byte(state->Stream);
    ++state->BytesRead;
    if (e == 0x00) return 0xFF;
    if (e == 0x02) {
        state->EndOfData = 1;
        return 0;
    }
    throw Exception("Unsupported ESC-code detected\n");
}

// The byte goes just below C's upper 16 bits; CT = 8 shifts remain before another is needed.
void ecd_byte_in(EntropyCodecData* state) {
    state->C += static_cast<uint32_t>(ecd_next_byte(state)) << 8;
    state->CT = 8;
}

// Doubles A and C until A is at least 0x8000, fetching a byte whenever CT runs out.
void ecd_renorm(EntropyCodecData* state) {
    do {
        if (state->CT == 0) ecd_byte_in(state);
        state->A = static_cast<uint16_t>(state->A << 1);
        state->C <<= 1;
        --state->CT;
    } while (state->A < 0x8000);
}

// The lower part is taken when C's top 16 bits are below A - Qe; if A is still at least 0x8000 the
// MPS is returned with no state change. Otherwise the symbol depends on whether Qe exceeds the
// remaining A: with A = 0x9000 and Qe = 0x5000, A becomes 0x4000 < Qe, so the lower part gives the
// LPS. An MPS moves to NextMps; an LPS moves to NextLps and flips the MPS where Switch is set.
int ecd_decode(EntropyCodecData* state, int cx) {
    int& index = state->Index[static_cast<std::size_t>(cx)];
    int& mps = state->Mps[static_cast<std::size_t>(cx)];
    const QmState& s = QmStates[index];
    const uint16_t qe = s.Qe;
    int result;
    state->A = static_cast<uint16_t>(state->A - qe);
    if ((state->C >> 16) < state->A) {
        if (state->A >= 0x8000) return mps;
        if (qe > state->A) {
            result = 1 - mps;
            if (s.Switch) mps = 1 - mps;
            index = s.NextLps;
        } else {
            result = mps;
            index = s.NextMps;
        }
    } else {
        // Upper part: C drops the lower part's size and A becomes Qe.
        state->C -= static_cast<uint32_t>(state->A) << 16;
        if (qe > state->A) {
            result = mps;
            state->A = qe;
            index = s.NextMps;
        } else {
            result = 1 - mps;
            state->A = qe;
            if (s.Switch) mps = 1 - mps;
            index = s.NextLps;
        }
    }
    ecd_renorm(state);
    return result;
}

} // namespace pelmora
