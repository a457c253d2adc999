#pragma once
#include <string>

// English texts for the system error codes the loaders report; empty for others.
std::string SysErrorMessage(int code);
