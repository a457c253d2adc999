#pragma once
#include <cstddef>

namespace pelmora {

// Zeroed memory from calloc; blocks of many megabytes are asked to be backed
// by huge pages where the system allows it, which only changes how the pages
// are faulted in. Release with free.
void* CallocLarge(size_t bytes);

} // namespace pelmora
