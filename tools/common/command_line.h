// Splitting a tool's command line into positional words and options, the
// same way for every command of both tools: an option takes the next word
// as its value, takes none (a flag) or is unknown; "-" alone is a positional word (standard
// output, where a path is expected).
#pragma once

#include <string>
#include <utility>
#include <vector>

struct CommandLine {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;  // name, value; in order
};

// value_options lists every option the command takes that is followed by
// its value, flag_options those that take none (their value is empty). On
// false, *error holds a one-line reason.
bool split_command_line(const std::vector<std::string>& words,
                        const std::vector<std::string>& value_options, CommandLine* line,
                        std::string* error, const std::vector<std::string>& flag_options = {});

// The value of the last occurrence of the option, or false when it was not
// given.
bool option_value(const CommandLine& line, const std::string& name, std::string* value);

// Exactly count positional words, none of them empty; what is expected of
// them (such as "an input file") words the reason.
bool expect_positional(const CommandLine& line, size_t count, const std::string& expected,
                       std::string* error);
