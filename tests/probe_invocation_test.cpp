#include "probe_invocation.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string expected_command(const std::string& group) {
    return "timeout 3600 ./ooniprobe_v3.10.0-beta.3_x86_64-pc-linux-gnu"
           " --config=ooniprobe_v3.10.0-beta.3.conf run " +
           group +
           " --software-name=\"Ostrel-ooniprobe\" --software-version=\"1.0.0\""
           " >> /dev/null 2>> stderr.txt";
}

TEST(ProbeInvocation, GroupsInRunOrder) {
    const char* const expected[] = {"im",          "circumvention", "unattended",
                                    "performance", "middlebox",     "experimental"};
    ASSERT_EQ(std::size(expected), static_cast<std::size_t>(ostrel::probe_group_count));
    for (int i = 0; i < ostrel::probe_group_count; ++i) {
        EXPECT_STREQ(ostrel::probe_groups[i], expected[i]);
    }
}

TEST(ProbeInvocation, CommandLinesAreExact) {
    std::size_t longest = 0;
    for (const char* group : ostrel::probe_groups) {
        SCOPED_TRACE(group);
        char command[ostrel::probe_command_size];
        ASSERT_TRUE(ostrel::format_probe_command(command, group));
        EXPECT_EQ(std::string(command), expected_command(group));
        longest = std::max(longest, std::strlen(command));
    }
    EXPECT_EQ(longest, 206U);  // "circumvention"
}

TEST(ProbeInvocation, GroupThatWouldNotFitIsRefused) {
    char command[ostrel::probe_command_size];
    EXPECT_FALSE(ostrel::format_probe_command(command, std::string(100, 'x').c_str()));
    // The largest group that still fits leaves exactly the terminator free.
    const std::size_t room = ostrel::probe_command_size - 1 - expected_command("").size();
    EXPECT_TRUE(ostrel::format_probe_command(command, std::string(room, 'x').c_str()));
    EXPECT_FALSE(ostrel::format_probe_command(command, std::string(room + 1, 'x').c_str()));
}

}  // namespace
