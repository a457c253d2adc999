#pragma once
#include <string>

namespace pelmora {

// English texts for the system error codes the loaders report; empty for others.
std::string SysErrorMessage(int code);

} // namespace pelmora
