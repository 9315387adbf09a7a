// The words for a failure: FailureLine turns a failed conversion into its one line, what went
// wrong, where, and what became of the data file; ReasonOf gives the reason that any line names.
// {file} and {directory} are given as the lines show them (console::ForTerminal).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

#include "datafile/convert.h"

namespace app {

// The program's own words for a condition of its own, else the system's for the error.
std::string ReasonOf(std::error_code error);

// Whether `error` stands for one of the errno `numbers`, by the condition it means, so that a
// host's own error numbers (Windows') count as the errno values they mean.
bool IsOneOf(std::error_code error, std::initializer_list<int> numbers);

// `conversion` failed for the data file `name` (shown as `file`) in `directory`.
std::string FailureLine(const datafile::Conversion& conversion, const char* name,
                        std::string_view file, std::string_view directory);

}  // namespace app
