#pragma once

namespace pelmora {

// PELMORA_CHECK(cond, action): runs `action` when `cond` does not hold. It replaces
// the "if (!x) return y;" pairs so that every early failure reads the same way:
//     PELMORA_CHECK(file != nullptr, return false);
//     PELMORA_CHECK(size <= limit, Fail(30));
#define PELMORA_CHECK(cond, action)                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            action;                                                                                \
        }                                                                                          \
    } while (0)

} // namespace pelmora
