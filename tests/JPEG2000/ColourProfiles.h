#pragma once
// ICC profiles made by the tests with Little CMS.
#include <cstdint>
#include <vector>

// A CMYK profile whose colours are the plain reading of the inks: red =
// (1 - cyan) (1 - black), green and blue alike, as sRGB.
std::vector<uint8_t> PlainCmykProfile();
// A profile of the Lab space itself (D50), as Little CMS makes it.
std::vector<uint8_t> LabProfile();
// The sRGB profile.
std::vector<uint8_t> SrgbProfile();
