// Settings texts with what the job's reader makes of them and what the check says of them.
// One table for both, so that the check cannot come to describe other settings than those the
// job reads: job_check_test.cpp feeds each text to the reader and to the check's description,
// check_test.cpp to the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "settings_file.hpp"

namespace settings_texts {

struct settings_text {
    std::string text;
    std::int32_t pauses_per_cycle;
    std::int32_t cycles;
    std::int32_t pause_seconds;
    int fields_read;
    ostrel::scan_end end;
    std::size_t end_offset;
    // Every line the check prints of the settings text (its codes start with "settings-"),
    // in the order it prints them.
    const char* lines;
};

using ostrel::scan_end;

inline const std::string long_number = "-" + std::string(50, '0') + "2147483649";

inline const settings_text table[] = {
    // A usual file: all three read, nothing left over but the line end.
    {"2 3 60\n", 2, 3, 60, 3, scan_end::third_number, 6,
     "settings: pauses_per_cycle 2 (read), cycles 3 (read), pause_seconds 60 (read)\n"},
    // Windows line ends are white space like any other.
    {"+1\r\n2\r\n3\r\n", 1, 2, 3, 3, scan_end::third_number, 8,
     "settings: pauses_per_cycle 1 (read), cycles 2 (read), pause_seconds 3 (read)\n"},
    // Nothing, white space, or fewer than three numbers: the defaults, each told as a note.
    {"", 10, 10, 5000, 0, scan_end::end_of_file, 0,
     "note: pauses_per_cycle 10 by default (the file holds no number): 100 pauses in "
     "all\n"
     "note: cycles 10 by default (the file holds no number): 60 probe runs in all\n"
     "note: pause_seconds 5000 by default (the file holds no number): 500000 s (5.8 days) of "
     "pauses in all\n"
     "settings: pauses_per_cycle 10 (default: the file holds no number), cycles 10 (default), "
     "pause_seconds 5000 (default)\n"},
    {"   \n\t", 10, 10, 5000, 0, scan_end::end_of_file, 5,
     "note: pauses_per_cycle 10 by default (the file holds no number): 100 pauses in "
     "all\n"
     "note: cycles 10 by default (the file holds no number): 60 probe runs in all\n"
     "note: pause_seconds 5000 by default (the file holds no number): 500000 s (5.8 days) of "
     "pauses in all\n"
     "settings: pauses_per_cycle 10 (default: the file holds no number), cycles 10 (default), "
     "pause_seconds 5000 (default)\n"},
    {"4\n", 4, 10, 5000, 1, scan_end::end_of_file, 2,
     "note: cycles 10 by default (the file holds 1 number): 60 probe runs in all\n"
     "note: pause_seconds 5000 by default (the file holds 1 number): 200000 s (2.3 days) of pauses "
     "in all\n"
     "settings: pauses_per_cycle 4 (read), cycles 10 (default: the file holds 1 number), "
     "pause_seconds 5000 (default)\n"},
    {"2 3", 2, 3, 5000, 2, scan_end::end_of_file, 3,
     "note: pause_seconds 5000 by default (the file holds 2 numbers): 30000 s (8.3 hours) of "
     "pauses in all\n"
     "settings: pauses_per_cycle 2 (read), cycles 3 (read), pause_seconds 5000 (default: the file "
     "holds 2 numbers)\n"},
    // Saved by an editor that puts a byte order mark first: nothing is read.
    {"\xef\xbb\xbf"
     "10 2 60\n",
     10, 10, 5000, 0, scan_end::not_an_integer, 0,
     "warning: ostrel_ooniprobe_in0: text that is not an integer at line 1, column 1 (byte offset "
     "0): \"\\xef\\xbb\\xbf10 2 60\\n\" (a UTF-8 byte order mark); the job reads no further\n"
     "settings: pauses_per_cycle 10 (default: reading stopped at text that is not an integer), "
     "cycles 10 (default), pause_seconds 5000 (default)\n"},
    // Names and equal signs, as in other programs' settings files.
    {"pauses=10\ncycles=2\n", 10, 10, 5000, 0, scan_end::not_an_integer, 0,
     "warning: ostrel_ooniprobe_in0: text that is not an integer at line 1, column 1 (byte offset "
     "0): \"pauses=10\\ncycles=2\\n\"; the job reads no further\n"
     "settings: pauses_per_cycle 10 (default: reading stopped at text that is not an integer), "
     "cycles 10 (default), pause_seconds 5000 (default)\n"},
    {"3 word 7", 3, 10, 5000, 1, scan_end::not_an_integer, 2,
     "warning: ostrel_ooniprobe_in0: text that is not an integer at line 1, column 3 (byte offset "
     "2): \"word 7\"; the job reads no further\n"
     "settings: pauses_per_cycle 3 (read), cycles 10 (default: reading stopped at text that is not "
     "an integer), pause_seconds 5000 (default)\n"},
    // A sign without digits is the text that stops the reading.
    {"1 - 2", 1, 10, 5000, 1, scan_end::not_an_integer, 2,
     "warning: ostrel_ooniprobe_in0: text that is not an integer at line 1, column 3 (byte offset "
     "2): \"- 2\"; the job reads no further\n"
     "settings: pauses_per_cycle 1 (read), cycles 10 (default: reading stopped at text that is not "
     "an integer), pause_seconds 5000 (default)\n"},
    {"1 2 \xff", 1, 2, 5000, 2, scan_end::not_an_integer, 4,
     "warning: ostrel_ooniprobe_in0: text that is not an integer at line 1, column 5 (byte offset "
     "4): \"\\xff\"; the job reads no further\n"
     "settings: pauses_per_cycle 1 (read), cycles 2 (read), pause_seconds 5000 (default: reading "
     "stopped at text that is not an integer)\n"},
    // Text glued to a number: the job takes the digits, and in the first two numbers reads no
    // further.
    {"5k 10 60", 5, 10, 5000, 1, scan_end::not_an_integer, 1,
     "warning: ostrel_ooniprobe_in0: \"5k\" at line 1, column 1 (byte offset 0): the job takes 5 "
     "as pauses_per_cycle and leaves \"k 10 60\"\n"
     "settings: pauses_per_cycle 5 (read), cycles 10 (default: reading stopped at text that is not "
     "an integer), pause_seconds 5000 (default)\n"},
    {"1,2,3", 1, 10, 5000, 1, scan_end::not_an_integer, 1,
     "warning: ostrel_ooniprobe_in0: \"1,2,3\" at line 1, column 1 (byte offset 0): the job takes "
     "1 as pauses_per_cycle and leaves \",2,3\"\n"
     "settings: pauses_per_cycle 1 (read), cycles 10 (default: reading stopped at text that is not "
     "an integer), pause_seconds 5000 (default)\n"},
    {"1.5 2 3", 1, 10, 5000, 1, scan_end::not_an_integer, 1,
     "warning: ostrel_ooniprobe_in0: \"1.5\" at line 1, column 1 (byte offset 0): the job takes 1 "
     "as pauses_per_cycle and leaves \".5 2 3\"\n"
     "settings: pauses_per_cycle 1 (read), cycles 10 (default: reading stopped at text that is not "
     "an integer), pause_seconds 5000 (default)\n"},
    {"5e3", 5, 10, 5000, 1, scan_end::not_an_integer, 1,
     "warning: ostrel_ooniprobe_in0: \"5e3\" at line 1, column 1 (byte offset 0): the job takes 5 "
     "as pauses_per_cycle and leaves \"e3\"\n"
     "settings: pauses_per_cycle 5 (read), cycles 10 (default: reading stopped at text that is not "
     "an integer), pause_seconds 5000 (default)\n"},
    {"0x1388", 0, 10, 5000, 1, scan_end::not_an_integer, 1,
     "warning: ostrel_ooniprobe_in0: \"0x1388\" at line 1, column 1 (byte offset 0): the job takes "
     "0 as pauses_per_cycle and leaves \"x1388\"\n"
     "settings: pauses_per_cycle 0 (read), cycles 10 (default: reading stopped at text that is not "
     "an integer), pause_seconds 5000 (default)\n"},
    // Glued to the third number: the rest is left, the numbers are all read.
    {"10 10 90m\n", 10, 10, 90, 3, scan_end::third_number, 8,
     "warning: ostrel_ooniprobe_in0: \"90m\" at line 1, column 7 (byte offset 6): the job takes 90 "
     "as pause_seconds and leaves \"m\"\n"
     "settings: pauses_per_cycle 10 (read), cycles 10 (read), pause_seconds 90 (read)\n"},
    // Places as a person finds them: line and column, as well as the byte offset.
    {"1 2\n 3x y\n", 1, 2, 3, 3, scan_end::third_number, 6,
     "warning: ostrel_ooniprobe_in0: \"3x\" at line 2, column 2 (byte offset 5): the job takes 3 "
     "as pause_seconds and leaves \"x\"\n"
     "settings: pauses_per_cycle 1 (read), cycles 2 (read), pause_seconds 3 (read)\n"},
    {"2 99999999999 60", 2, 10, 5000, 1, scan_end::out_of_range, 2,
     "warning: ostrel_ooniprobe_in0: a number out of range (-2147483648 to 2147483647) at line 1, "
     "column 3 (byte offset 2): \"99999999999\"; the job reads no further\n"
     "settings: pauses_per_cycle 2 (read), cycles 10 (default: reading stopped at a number out of "
     "range), pause_seconds 5000 (default)\n"},
    // One past the top, found only when the file ends.
    {"2147483648", 10, 10, 5000, 0, scan_end::out_of_range, 0,
     "warning: ostrel_ooniprobe_in0: a number out of range (-2147483648 to 2147483647) at line 1, "
     "column 1 (byte offset 0): \"2147483648\"; the job reads no further\n"
     "settings: pauses_per_cycle 10 (default: reading stopped at a number out of range), cycles 10 "
     "(default), pause_seconds 5000 (default)\n"},
    // Longer than a line shows: cut, and marked so.
    {"1 2 " + long_number, 1, 2, 5000, 2, scan_end::out_of_range, 4,
     "warning: ostrel_ooniprobe_in0: a number out of range (-2147483648 to 2147483647) at line 1, "
     "column 5 (byte offset 4): \"-00000000000000000000000000000000000000000000000\"...; the job "
     "reads no further\n"
     "settings: pauses_per_cycle 1 (read), cycles 2 (read), pause_seconds 5000 (default: reading "
     "stopped at a number out of range)\n"},
    {"2147483647 -2147483648 0", 2147483647, INT32_MIN, 0, 3, scan_end::third_number, 24,
     "settings: pauses_per_cycle 2147483647 (read), cycles -2147483648 (read), pause_seconds 0 "
     "(read)\n"
     "settings: cycles -2147483648 is below 0, taken as no cycles\n"},
    {"-3 -2 -5", -3, -2, -5, 3, scan_end::third_number, 8,
     "settings: pauses_per_cycle -3 (read), cycles -2 (read), pause_seconds -5 (read)\n"
     "settings: pauses_per_cycle -3 is below 0, taken as no pauses\n"
     "settings: cycles -2 is below 0, taken as no cycles\n"
     "settings: pause_seconds -5 is below 0, taken as 0 s\n"},
    // Perhaps swapped, perhaps meant: a note that states the reading.
    {"60 1 5000\n", 60, 1, 5000, 3, scan_end::third_number, 9,
     "note: the first number is pauses_per_cycle, the second cycles: this job makes 60 pauses in "
     "each of 1 cycle, not 1 pause in each of 60 cycles\n"
     "settings: pauses_per_cycle 60 (read), cycles 1 (read), pause_seconds 5000 (read)\n"},
    // What follows the third number is shown from its first text on.
    {"10 10 5000 # the defaults\n", 10, 10, 5000, 3, scan_end::third_number, 10,
     "settings: pauses_per_cycle 10 (read), cycles 10 (read), pause_seconds 5000 (read)\n"
     "settings: ostrel_ooniprobe_in0: text after the third number at line 1, column 12 (byte "
     "offset 11): \"# the defaults\\n\"; the job does not read it\n"},
    {"1 2 3" + std::string(10, '\n') + "4 5\n", 1, 2, 3, 3, scan_end::third_number, 5,
     "settings: pauses_per_cycle 1 (read), cycles 2 (read), pause_seconds 3 (read)\n"
     "settings: ostrel_ooniprobe_in0: text after the third number at line 11, column 1 (byte "
     "offset 15): \"4 5\\n\"; the job does not read it\n"},
};

}  // namespace settings_texts
