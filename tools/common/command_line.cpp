#include "tools/common/command_line.h"

#include <algorithm>

bool split_command_line(const std::vector<std::string>& words,
                        const std::vector<std::string>& value_options, CommandLine* line,
                        std::string* error, const std::vector<std::string>& flag_options) {
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const bool known =
            std::find(value_options.begin(), value_options.end(), word) != value_options.end();
        const bool flag =
            std::find(flag_options.begin(), flag_options.end(), word) != flag_options.end();
        if (flag) {
            line->options.emplace_back(word, "");
        } else if (known) {
            if (i + 1 >= words.size()) {
                *error = "option " + word + " needs a value";
                return false;
            }
            line->options.emplace_back(word, words[++i]);
        } else if (word.size() > 1 && word[0] == '-') {
            *error = "unknown option " + word;
            return false;
        } else {
            line->positional.push_back(word);
        }
    }
    return true;
}

// *value stays untouched when the option is absent, so a default set beforehand survives.
bool option_value(const CommandLine& line, const std::string& name, std::string* value) {
    bool found = false;
    for (const auto& [option, given] : line.options) {
        if (option == name) {
            *value = given;
            // No early return here: a later occurrence must overwrite this one.
            found = true;
        }
    }
    return found;
}

bool expect_positional(const CommandLine& line, size_t count, const std::string& expected,
                       std::string* error) {
    if (line.positional.size() != count) {
        *error = "expected " + expected + ", got " + std::to_string(line.positional.size()) +
                 " argument" + (line.positional.size() == 1 ? "" : "s");
        return false;
    }
    for (const std::string& word : line.positional) {
        if (word.empty()) {
            *error = "empty path";
            return false;
        }
    }
    return true;
}
