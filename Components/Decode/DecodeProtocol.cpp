/*
 * Builds and parses the messages of the decode process's control socket, and sends and receives
 * them. A message is a kind byte followed by fields, each a 6-byte little-endian head (a 16-bit
 * tag, then a 32-bit length) and its bytes. PutField appends one field, and FindField walks the
 * fields in order to find a tag; the header's Put and Get templates build on these two.
 * SendMessage and ReceiveMessage move one whole packet per call, with any descriptors carried as
 * SCM_RIGHTS ancillary data.
 */
#include "Components/Decode/DecodeProtocol.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

namespace pelmora {

namespace wire {

void PutField(std::vector<uint8_t>& out, uint16_t tag, const void* data, uint32_t size) {
    // Low byte first for both parts: tag 1 with a 5-byte value gives the head 01 00 05 00 00 00.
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
        // Fewer than 6 bytes left cannot hold a head, so trailing bytes make the packet malformed
        // rather than being ignored.
        if (bytes.size() - at < 6) {
            malformed = true;
            return false;
        }
        const uint16_t t = uint16_t(bytes[at] | bytes[at + 1] << 8);
        const uint32_t n = uint32_t(bytes[at + 2]) | uint32_t(bytes[at + 3]) << 8 |
                           uint32_t(bytes[at + 4]) << 16 | uint32_t(bytes[at + 5]) << 24;
        at += 6;
        // Compared with the bytes remaining rather than by computing at + n, so a huge length
        // cannot overflow: n = 10 with 4 bytes left is malformed.
        if (n > bytes.size() - at) {
            malformed = true;
            return false;
        }
        // The first field with the tag wins, and data points into bytes, so it is valid only while
        // that vector is unchanged.
        if (t == tag) {
            data = bytes.data() + at;
            size = n;
            return true;
        }
        at += n;
    }
    // Reaching the end exactly without the tag is not malformed, so the caller keeps its default.
    return false;
}

} // namespace wire

std::vector<uint8_t> EncodeMessage(TDecodeMessage kind, const std::string& text) {
    std::vector<uint8_t> out{uint8_t(kind)};
    // The text is cut 16 bytes under the limit, which leaves room for the kind byte and the field
    // head: a 70000-byte note goes as its first 65520 bytes.
    wire::Put(out, 1,
              text.size() > kDecodeMessageMax - 16 ? text.substr(0, kDecodeMessageMax - 16) : text);
    return out;
}

std::string TDecodePacket::Text() const {
    std::string text;
    // A missing or malformed field leaves the text empty, because Get assigns nothing then.
    wire::Get(Bytes, 1, text);
    return text;
}

bool SendMessage(int socket, const std::vector<uint8_t>& message,
                 const std::vector<int>& descriptors) {
    iovec part{const_cast<uint8_t*>(message.data()), message.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    std::vector<char> control;
    if (!descriptors.empty()) {
        control.resize(CMSG_SPACE(sizeof(int) * descriptors.size()));
        header.msg_control = control.data();
        header.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(c), descriptors.data(), sizeof(int) * descriptors.size());
    }
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A seqpacket send is
        // all or nothing, so a short count also counts as failure.
        const ssize_t n = ::sendmsg(socket, &header, MSG_NOSIGNAL);
        if (n >= 0) return size_t(n) == message.size();
        if (errno != EINTR) return false;
    }
}

std::optional<TDecodePacket> ReceiveMessage(int socket, std::vector<int>* descriptors) {
    TDecodePacket packet;
    packet.Bytes.resize(kDecodeMessageMax);
    iovec part{packet.Bytes.data(), packet.Bytes.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    // Room for at most four descriptors per message.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    // With no control buffer, the descriptors sent along are not installed in this process.
    if (descriptors) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    ssize_t n;
    do {
        // MSG_TRUNC makes recvmsg return the packet's real length even when it exceeds the buffer,
        // and MSG_CMSG_CLOEXEC marks received descriptors close-on-exec.
        n = ::recvmsg(socket, &header, MSG_TRUNC | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (descriptors) {
        // Descriptors are handed over even when the data turns out unusable, so the caller owns
        // them either way.
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            // For example, two 4-byte descriptors give (cmsg_len - CMSG_LEN(0)) = 8, so count 2.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                descriptors->push_back(fd);
            }
        }
    }
    // Gone, empty, or larger than any message.
    if (n <= 0 || size_t(n) > packet.Bytes.size() || (header.msg_flags & MSG_TRUNC))
        return std::nullopt;
    // n is at least 1 here, so the kind byte exists.
    packet.Bytes.resize(size_t(n));
    packet.Kind = TDecodeMessage(packet.Bytes[0]);
    return packet;
}

} // namespace pelmora
