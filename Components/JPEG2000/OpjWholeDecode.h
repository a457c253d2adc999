#pragma once
// A single tile (or an area) decoded whole in one codec call, its bands lent
// straight from the codec's buffers.
namespace pelmora {

class TOpjDecoder;

class TOpjWholeDecode {
public:
    explicit TOpjWholeDecode(TOpjDecoder& decoder) : FDecoder(decoder) {}
    void Run();

private:
    TOpjDecoder& FDecoder;
};

} // namespace pelmora
