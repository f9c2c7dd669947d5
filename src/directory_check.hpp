// The check's whole verdict on one job directory: every line, in the order they are printed,
// from the lines of its files and this machine, of its state and of its journal, and the
// summary last. Nothing here touches the system.
#pragma once

#include <vector>

#include "job_check.hpp"

namespace ostrel {

/// Every line of a job directory, in the order they are printed, the summary last.
std::vector<check_line> describe_directory(const directory_facts& facts);

}  // namespace ostrel
