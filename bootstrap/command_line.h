// Reading the bootstrapper's own command line, which is never split into an
// argument vector: the text behind the program name goes to the installer
// untouched, and quiet mode is decided by scanning that text.
#pragma once

// Start of the argument text inside command_line (never a copy). A null
// command line gives a static empty string; the result is never null.
const char16_t* skip_program_name(const char16_t* command_line);

// True when the argument text holds a quiet switch anywhere, even inside a
// word, a path or a quoted argument. A null or empty text gives false.
bool has_quiet_switch(const char16_t* argument_text);
