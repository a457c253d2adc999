#pragma once
// Damaged copies of a good file: each load must end with exactly one of
// ieComplete or an error event (the sanitizer build checks the memory).
#include <cstdint>
#include <string>
#include <vector>

// Loads `count` mutants of `file` (a few bytes changed after the first four,
// and every other one cut short) through the loader its format chooses.
// Returns how many ended in an error; fails the test on any other ending.
int LoadMutants(const std::vector<uint8_t>& file, int count, unsigned seed);
