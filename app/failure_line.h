// The words for a failure: FailureLine turns a failed conversion into its one line, what went
// wrong, where, and what became of the data file, from the facts that the failure carries
// (platform/failure.h) and from nothing else; ReasonOf gives the reason that any line names.
// {file} and {directory} are given as the lines show them (console::ForTerminal).
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "datafile/convert.h"

namespace app {

// The program's own words for a condition of its own, else the system's for the error.
std::string ReasonOf(std::error_code error);

// `conversion` failed for the data file shown as `file` in `directory`.
std::string FailureLine(const datafile::Conversion& conversion, std::string_view file,
                        std::string_view directory);

}  // namespace app
