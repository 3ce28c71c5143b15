// Clearing copies of a request before their storage goes back to the heap: a
// crash dump, or memory handed out again, must not show the password. No
// Windows header here: this file also builds natively, for fuzzing.
#pragma once

#include <string>

// Zeroes the whole capacity of text (bytes past its end may hold an earlier,
// longer value) and leaves it empty.
void WipeString(std::string& text);
