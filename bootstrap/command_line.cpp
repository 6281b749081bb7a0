#include "bootstrap/command_line.h"

namespace {

// Only space and tab separate: a CR or LF stays part of the text.
bool is_blank(char16_t unit) { return unit == u' ' || unit == u'\t'; }

const char16_t* skip_blanks(const char16_t* text) {
    while (is_blank(*text)) ++text;
    return text;
}

// Exactly the ASCII capital or its small letter; nothing locale-dependent.
bool is_letter(char16_t unit, char16_t capital) {
    return unit == capital || unit == capital + 0x20;
}

// A one-letter switch must stand alone: a space or the end follows it. The
// unit after the letter is only looked at, and only once the letter matched,
// so nothing past the terminator is ever read.
bool matches_single(const char16_t* after, char16_t capital) {
    return is_letter(after[0], capital) && (after[1] == u' ' || after[1] == 0);
}

// Four code units; each is read only when the ones before it matched.
bool matches_word(const char16_t* after, const char16_t* word) {
    for (int i = 0; i < 4; ++i) {
        const bool same = word[i] == u'-' ? after[i] == u'-' : is_letter(after[i], word[i]);
        if (!same) return false;
    }
    return true;
}

bool matches_quiet_form(const char16_t* after) {
    return matches_single(after, u'S') || matches_single(after, u'Q') ||
           matches_word(after, u"VERY") || matches_word(after, u"-SIL") ||
           matches_word(after, u"SILE") || matches_word(after, u"QUIE");
}

}  // namespace

const char16_t* skip_program_name(const char16_t* command_line) {
    static const char16_t empty_text[1] = {0};
    if (command_line == nullptr) return empty_text;

    const char16_t* p = skip_blanks(command_line);
    if (*p == u'"') {
        // Inside the quotes nothing escapes: the name ends at the next quote.
        ++p;
        while (*p != 0 && *p != u'"') ++p;
        if (*p == u'"') ++p;
    } else {
        while (*p != 0 && !is_blank(*p)) ++p;
    }
    return skip_blanks(p);
}

bool has_quiet_switch(const char16_t* argument_text) {
    if (argument_text == nullptr) return false;
    for (const char16_t* p = argument_text; *p != 0; ++p) {
        if ((*p == u'-' || *p == u'/') && matches_quiet_form(p + 1)) return true;
    }
    return false;
}
