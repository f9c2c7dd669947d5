#include "run_processes.hpp"
