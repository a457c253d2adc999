#pragma once
// What one decode reports to and asks of its caller: progress reports for the
// component, and the stop token.
#include "Components/JPEG2000/Image_IO.h"

#include <stop_token>
#include <utility>

namespace pelmora {

class TDecodeHook {
public:
    explicit TDecodeHook(OnProgressMessager* sink, std::stop_token token = {})
        : FSink(sink), FToken(std::move(token)) {}
    TDecodeHook(const TDecodeHook&) = delete;
    TDecodeHook& operator=(const TDecodeHook&) = delete;

    void Progress(int p) const {
        if (FSink) FSink->Progress(p);
    }
    bool Stop() const { return FToken.stop_requested(); }
    const std::stop_token& Token() const { return FToken; }

private:
    OnProgressMessager* FSink;
    std::stop_token FToken;
};

} // namespace pelmora
