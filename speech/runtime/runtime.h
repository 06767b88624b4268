#pragma once
// The program's entry: command-word dispatch and the single error convention (an exception's
// text becomes "error: <text>" on standard error; exit status 2 for invalid arguments, 1 for
// every other failure, 0 on success).

#include <nlohmann/json.hpp>

#include "options.h"

namespace orvo::speech {

int runtime_main(int argc, const char* const* argv);

// `calculate` after the options are parsed: builds or reads the request, runs it and writes
// the summary line or (--json) the whole result.
int calculate_command(const RuntimeOptions& options);

}  // namespace orvo::speech
