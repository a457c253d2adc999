#pragma once
// The state of the main window's running batch conversion (AddviewBatch.cpp).
#include "app/Addview_3.h"
#include "app/Conversion.h"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace pelmora {

struct TVWAdd3::TBatch {
    std::vector<std::string> Files; // the list as it stood at the start
    std::string Target;
    TConversionRun Run;
    size_t Index = 0;
    TConversionPlan Plan;
    std::optional<TAnswer> ToAll; // a "to all" answer holds for the rest of the run
    std::stop_source Stop;        // copies share it: the decode on its worker sees it
    bool Decoding = false;
    bool Cancelled = false;
    // What the summary counts; files neither converted nor skipped were not converted.
    size_t Converted = 0, Skipped = 0;
    std::vector<std::string> Partial; // written from damaged code-streams
};

} // namespace pelmora
