#pragma once
// What one decode reports to and asks of its caller: progress reports for the
// component, and the stop (the caller's test, its stop token, or both).
#include "Components/JPEG2000/Image_IO.h"
#include "Components/JPEG2000/hb_jpdec.h"

#include <stop_token>
#include <utility>

namespace pelmora {

class TDecodeHook {
public:
    TDecodeHook(OnProgressMessager* sink, hb_stop_test* stop, std::stop_token token = {})
        : FSink(sink), FStop(stop), FToken(std::move(token)) {
        FLent.data = this;
        FLent.test = [](hb_stop_test* t) {
            return static_cast<TDecodeHook*>(t->data)->Stop() ? 1 : 0;
        };
    }
    TDecodeHook(const TDecodeHook&) = delete;
    TDecodeHook& operator=(const TDecodeHook&) = delete;

    void Progress(int p) const {
        if (FSink) FSink->Progress(p);
    }
    // A test that throws counts as a stop.
    bool Stop() const {
        if (FToken.stop_requested()) return true;
        try {
            return FStop && FStop->test && FStop->test(FStop) != 0;
        } catch (...) {
            return true;
        }
    }
    const std::stop_token& Token() const { return FToken; }
    // The stop as a test for the stream adapter; null when nothing can stop.
    hb_stop_test* Test() const {
        return FStop || FToken.stop_possible() ? const_cast<hb_stop_test*>(&FLent) : nullptr;
    }

private:
    OnProgressMessager* FSink;
    hb_stop_test* FStop;
    std::stop_token FToken;
    hb_stop_test FLent;
};

} // namespace pelmora
