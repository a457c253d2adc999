#pragma once
// The test mode of the decode process for the time of a test: decode
// processes started meanwhile act out the marker files they are given
// (PELMORA_DECODER_TEST=1), under the time limits given. The environment and
// the limits are as before once it goes, however the test ends.
#include "Components/Decode/DecoderChild.h"

#include <cstdlib>

namespace pelmora {

class TDecoderTestMode {
public:
    explicit TDecoderTestMode(const TDecodeTimeouts& timeouts = {}) {
        ::setenv("PELMORA_DECODER_TEST", "1", 1);
        SetDecodeTimeouts(timeouts);
    }
    ~TDecoderTestMode() {
        ::unsetenv("PELMORA_DECODER_TEST");
        SetDecodeTimeouts({});
    }
    TDecoderTestMode(const TDecoderTestMode&) = delete;
    TDecoderTestMode& operator=(const TDecoderTestMode&) = delete;
};

} // namespace pelmora
