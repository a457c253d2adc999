#pragma once
// How the C library's allocator keeps memory that was freed. Each program
// chooses once, at its start, for what it does most; only glibc is tuned, other
// libraries keep their own ways.

namespace pelmora {

// For the windows: pictures come and go as the user looks at them, so freed
// memory is to go back to the system. glibc's default raises its mapping and
// trimming thresholds as large buffers are freed, up to 32 and 64 MiB, and a
// worker thread's arena then keeps that much at its top, which nothing can
// hand back later; fixed at the starting 128 KiB, large buffers are mapped on
// their own and the arenas' tops are trimmed as they are freed.
void HandBackFreedMemory();

// Hands the allocator's free pages back to the system: call it when a large
// picture has been let go of.
void ReturnFreedMemory();

} // namespace pelmora
