// The standard Windows rules for splitting the arguments of a command line
// (those of CommandLineToArgvW and the C runtime for every argument after
// the program name), written out so tests can check what an installer sees.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::u16string> split_windows_arguments(const std::u16string& text) {
    std::vector<std::u16string> arguments;
    size_t i = 0;
    const size_t n = text.size();
    for (;;) {
        while (i < n && (text[i] == u' ' || text[i] == u'\t')) ++i;
        if (i >= n) break;
        std::u16string argument;
        bool quoted = false;
        while (i < n) {
            const char16_t c = text[i];
            if (!quoted && (c == u' ' || c == u'\t')) break;
            if (c == u'\\') {
                size_t run = 0;
                while (i < n && text[i] == u'\\') ++run, ++i;
                if (i < n && text[i] == u'"') {
                    // 2n backslashes: n of them, then the quote toggles;
                    // 2n + 1: n of them and a literal quote.
                    argument.append(run / 2, u'\\');
                    if (run % 2 == 1) {
                        argument += u'"';
                        ++i;
                    }
                } else {
                    argument.append(run, u'\\');
                }
                continue;
            }
            if (c == u'"') {
                // Inside quotes a doubled quote is one literal quote.
                if (quoted && i + 1 < n && text[i + 1] == u'"') {
                    argument += u'"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            argument += c;
            ++i;
        }
        arguments.push_back(argument);
    }
    return arguments;
}
