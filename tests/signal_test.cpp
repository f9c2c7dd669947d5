#include "job_harness.hpp"
