#pragma once

namespace pelmora {

// PELMORA_CHECK(cond, action): runs `action` when `cond` does not hold, for
// failures only, so that a reader can take it to mean "this went wrong"; an
// ordinary branch (a flag that is off, nothing to do, a clamp) is a plain if:
//     PELMORA_CHECK(file != nullptr, return false);
//     PELMORA_CHECK(size <= limit, Fail(30));
#define PELMORA_CHECK(cond, action)                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            action;                                                                                \
        }                                                                                          \
    } while (0)

} // namespace pelmora
