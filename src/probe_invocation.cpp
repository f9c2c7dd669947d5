#include "probe_invocation.hpp"

#include <cstdio>
#include <cstdlib>

namespace ostrel {

namespace {

// The software name and the one-hour limit live in the template itself.
constexpr const char* probe_command_template =
    "timeout 3600 ./%s_v%s_%s --config=ooniprobe_v%s.conf run %s"
    " --software-name=\"Ostrel-ooniprobe\" --software-version=\"%s\""
    " >> /dev/null 2>> stderr.txt";

}  // namespace

const char probe_groups[probe_group_count][probe_group_slot_size] = {
    "im", "circumvention", "unattended", "performance", "middlebox", "experimental",
};

bool format_probe_command(char (&command)[probe_command_size], const char* group) {
    const int length =
        std::snprintf(command, sizeof command, probe_command_template, probe_name, probe_version,
                      probe_platform, probe_version, group, software_version);
    return length >= 0 && static_cast<std::size_t>(length) < sizeof command;
}

void run_probe_group(const char* group) {
    char command[probe_command_size];
    if (!format_probe_command(command, group)) {
        return;  // never a cut-off command line; the groups are built in and all fit
    }
    // The probe's success or failure is its own business: the job goes on
    // with the next group whatever the shell returns. It takes a shell: the command
    // line redirects the probe's output.
    // NOLINTNEXTLINE(cert-env33-c)
    static_cast<void>(std::system(command));
}

}  // namespace ostrel
