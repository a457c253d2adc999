#include "Components/Decode/DecodeProtocol.h"

#include <cerrno>
#include <sys/socket.h>

namespace pelmora {

namespace wire {

void PutField(std::vector<uint8_t>& out, uint16_t tag, const void* data, uint32_t size) {
    const uint8_t head[6] = {uint8_t(tag),       uint8_t(tag >> 8),   uint8_t(size),
                             uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
    out.insert(out.end(), head, head + 6);
    const auto* b = static_cast<const uint8_t*>(data);
    out.insert(out.end(), b, b + size);
}

bool FindField(const std::vector<uint8_t>& bytes, uint16_t tag, const uint8_t*& data,
               uint32_t& size, bool& malformed) {
    malformed = false;
    size_t at = 1; // after the kind byte
    while (at < bytes.size()) {
        if (bytes.size() - at < 6) {
            malformed = true;
            return false;
        }
        const uint16_t t = uint16_t(bytes[at] | bytes[at + 1] << 8);
        const uint32_t n = uint32_t(bytes[at + 2]) | uint32_t(bytes[at + 3]) << 8 |
                           uint32_t(bytes[at + 4]) << 16 | uint32_t(bytes[at + 5]) << 24;
        at += 6;
        if (n > bytes.size() - at) {
            malformed = true;
            return false;
        }
        if (t == tag) {
            data = bytes.data() + at;
            size = n;
            return true;
        }
        at += n;
    }
    return false;
}

} // namespace wire

std::vector<uint8_t> EncodeMessage(TDecodeMessage kind, const std::string& text) {
    std::vector<uint8_t> out{uint8_t(kind)};
    wire::Put(out, 1,
              text.size() > kDecodeMessageMax - 16 ? text.substr(0, kDecodeMessageMax - 16) : text);
    return out;
}

std::string TDecodePacket::Text() const {
    std::string text;
    wire::Get(Bytes, 1, text);
    return text;
}

bool SendMessage(int socket, const std::vector<uint8_t>& message) {
    for (;;) {
        const ssize_t n = ::send(socket, message.data(), message.size(), MSG_NOSIGNAL);
        if (n >= 0) return size_t(n) == message.size();
        if (errno != EINTR) return false;
    }
}

std::optional<TDecodePacket> ReceiveMessage(int socket) {
    TDecodePacket packet;
    packet.Bytes.resize(kDecodeMessageMax);
    ssize_t n;
    do {
        n = ::recv(socket, packet.Bytes.data(), packet.Bytes.size(), MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    // Gone, empty, or larger than any message.
    if (n <= 0 || size_t(n) > packet.Bytes.size()) return std::nullopt;
    packet.Bytes.resize(size_t(n));
    packet.Kind = TDecodeMessage(packet.Bytes[0]);
    return packet;
}

} // namespace pelmora
