#include "tools/common/command_words.h"

#include <string.h>

namespace {

bool posix_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool windows_blank(char c) { return c == ' ' || c == '\t'; }

// What a shell would act on instead of passing it to the program.
bool shell_operator(char c) { return c != 0 && strchr("|&;<>()", c) != nullptr; }

// From just behind an opening single quote to just behind its closing one:
// every character is literal, a backslash too.
bool single_quoted(const std::string& text, size_t* i, std::string* word) {
    const size_t close = text.find('\'', *i);
    if (close == std::string::npos) return false;
    word->append(text, *i, close - *i);
    *i = close + 1;
    return true;
}

// From just behind an opening double quote to just behind its closing one.
// Inside, a backslash escapes only the characters that would mean something
// there; before any other character both are kept.
bool double_quoted(const std::string& text, size_t* i, std::string* word) {
    while (*i < text.size()) {
        const char c = text[(*i)++];
        if (c == '"') return true;
        if (c == '\\' && *i < text.size() && strchr("$`\"\\\n", text[*i]) != nullptr) {
            const char escaped = text[(*i)++];
            if (escaped != '\n') word->push_back(escaped);
            continue;
        }
        word->push_back(c);
    }
    return false;
}

// One character outside quotes at text[*i - 1], already consumed. False
// with *error for what only a shell could make sense of.
bool posix_unquoted(const std::string& text, char c, size_t* i, bool* in_word, std::string* word,
                    std::string* error) {
    if (shell_operator(c) || (c == '#' && !*in_word)) {
        *error = std::string("'") + c +
                 "' would need a shell, and none runs the command: quote it, or put the "
                 "commands in a script and name the script";
        return false;
    }
    if (c == '\\') {
        if (*i == text.size()) {
            *error = "it ends in a backslash";
            return false;
        }
        const char next = text[(*i)++];
        // A backslash before a newline joins two lines into one.
        if (next == '\n') return true;
        c = next;
    }
    *in_word = true;
    word->push_back(c);
    return true;
}

// One argument after the program name, from *i to the first blank outside
// quotes. False when a quote is left open.
bool windows_argument(const std::string& text, size_t* i, std::string* word) {
    const size_t n = text.size();
    bool quoted = false;
    while (*i < n && (quoted || !windows_blank(text[*i]))) {
        const char c = text[*i];
        if (c == '\\') {
            size_t run = 0;
            while (*i < n && text[*i] == '\\') ++run, ++*i;
            const bool before_quote = *i < n && text[*i] == '"';
            word->append(before_quote ? run / 2 : run, '\\');
            if (before_quote && run % 2 == 1) {
                word->push_back('"');
                ++*i;
            }
        } else if (c == '"' && quoted && *i + 1 < n && text[*i + 1] == '"') {
            word->push_back('"');
            *i += 2;
        } else if (c == '"') {
            quoted = !quoted;
            ++*i;
        } else {
            word->push_back(c);
            ++*i;
        }
    }
    return !quoted;
}

constexpr char WINDOWS_OPEN_QUOTE[] = "a double quote is not closed";

}  // namespace

bool split_posix_words(const std::string& text, std::vector<std::string>* words,
                       std::string* error) {
    words->clear();
    std::string word;
    // A word of two quotes is an empty argument: being in a word is not
    // the same as having characters.
    bool in_word = false;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i++];
        if (posix_blank(c)) {
            if (in_word) words->push_back(word);
            word.clear();
            in_word = false;
        } else if (c == '\'' || c == '"') {
            in_word = true;
            if (!(c == '\'' ? single_quoted(text, &i, &word) : double_quoted(text, &i, &word))) {
                *error =
                    std::string("a ") + (c == '\'' ? "single" : "double") + " quote is not closed";
                return false;
            }
        } else if (!posix_unquoted(text, c, &i, &in_word, &word, error)) {
            return false;
        }
    }
    if (in_word) words->push_back(word);
    return true;
}

bool split_windows_words(const std::string& text, std::vector<std::string>* words,
                         std::string* error) {
    words->clear();
    const size_t n = text.size();
    size_t i = 0;
    while (i < n && windows_blank(text[i])) ++i;
    if (i == n) return true;
    // The program name is a file name: it holds no quote, so its quotes
    // only group and its backslashes are all separators.
    std::string program;
    bool quoted = false;
    for (; i < n && (quoted || !windows_blank(text[i])); ++i) {
        if (text[i] == '"') {
            quoted = !quoted;
        } else {
            program.push_back(text[i]);
        }
    }
    if (quoted) {
        *error = WINDOWS_OPEN_QUOTE;
        return false;
    }
    words->push_back(program);
    for (;;) {
        while (i < n && windows_blank(text[i])) ++i;
        if (i == n) return true;
        std::string word;
        if (!windows_argument(text, &i, &word)) {
            *error = WINDOWS_OPEN_QUOTE;
            return false;
        }
        words->push_back(word);
    }
}

bool split_host_words(const std::string& text, std::vector<std::string>* words,
                      std::string* error) {
#ifdef _WIN32
    return split_windows_words(text, words, error);
#else
    return split_posix_words(text, words, error);
#endif
}
