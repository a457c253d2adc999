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
    bool SkipFailures = false;    // "Skip all failures" was answered
    std::stop_source Stop;        // copies share it: the decode on its worker sees it
    bool Decoding = false;
    bool Asking = false; // a question is up: a cancel waits for its answer
    bool Cancelled = false;
    // What the summary counts: converted, kept existing, failed; the rest were
    // not reached (cancelled, or after a failure that stopped the run).
    size_t Converted = 0, Skipped = 0, Failed = 0;
    std::vector<std::string> Partial; // written from damaged code-streams
};

// The text of the failure question for Source: the component's message, then
// the decoder's own reason on a line of its own when it says more; Details
// gets a reason too long for the box.
struct TBatchFailure {
    std::string Text, Details, Reason;
};
TBatchFailure DescribeBatchFailure(const std::string& Source, const std::string& Error,
                                   const std::vector<std::string>& Notes);

} // namespace pelmora
