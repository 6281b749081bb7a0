// A command the engineer writes as one string (the sign command), split
// into a program and its arguments the way the release host's own command
// interpreter would, without running one: the program is started directly,
// so nothing in the text is expanded, redirected or piped.
//
// Both rule sets are plain text work and build on every host, so that one
// host's tests cover both; split_host_words picks the one of the host the
// tool runs on. Text is UTF-8 in and out; every character with a meaning
// in either rule set is ASCII, so multi-byte characters pass through whole.
#pragma once

#include <string>
#include <vector>

// POSIX shell words: blanks (space, tab, newline) separate words; a
// backslash outside quotes takes the next character literally (a backslash
// before a newline joins the lines); single quotes keep everything up to
// the next single quote; double quotes keep everything except that a
// backslash before $ ` " \ or a newline stands for that character (the
// newline is dropped). $, globs and ~ stay literal. The shell's operators
// | & ; < > ( ) outside quotes are refused, since no shell would act on
// them: they would reach the program as arguments. False, with *error one
// line, for an unclosed quote, a trailing backslash or such an operator.
bool split_posix_words(const std::string& text, std::vector<std::string>* words,
                       std::string* error);

// The Windows command line, as CommandLineToArgvW and the C runtime read
// it: the first word (the program) runs to the first blank outside double
// quotes, each quote toggling and dropped, backslashes literal; each later
// word follows the argument rules: 2n backslashes before a quote give n and
// the quote toggles quoting, 2n + 1 give n and a literal quote, other
// backslashes are literal, and "" inside quotes is one literal quote. These
// are the exact inverse of the quoting the setup and the tools use when
// they start a program. False, with *error one line, for a quote that is
// not closed (Windows would run it to the end of the line).
bool split_windows_words(const std::string& text, std::vector<std::string>* words,
                         std::string* error);

// split_windows_words on Windows, split_posix_words elsewhere.
bool split_host_words(const std::string& text, std::vector<std::string>* words, std::string* error);
