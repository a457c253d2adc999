#pragma once
// Whether this build runs under AddressSanitizer, which reserves terabytes of
// address space (no address-space limit can hold) and turns an allocation
// past its own cap into a report rather than a failed allocation.

#if defined(__SANITIZE_ADDRESS__)
#define PELMORA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELMORA_ASAN 1
#endif
#endif

namespace pelmora {

#ifdef PELMORA_ASAN
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

} // namespace pelmora
