// The bootstrapper's texts (bootstrap/texts.h) as char, for the host tools
// that print them or lay out archives with them, so that each text keeps one
// definition. Narrowed at compile time, unit by unit: every text used here is
// ASCII, which the checks below hold to.
#pragma once

#include <stddef.h>

#include "bootstrap/texts.h"

template <size_t N>
struct NarrowText {
    char text[N];
};

template <size_t N>
constexpr bool is_ascii(const char16_t (&wide)[N]) {
    for (size_t i = 0; i < N; ++i) {
        if (wide[i] > 0x7F) return false;
    }
    return true;
}

// The text from unit SKIP on, terminator included.
template <size_t SKIP, size_t N>
constexpr NarrowText<N - SKIP> narrow_text(const char16_t (&wide)[N]) {
    static_assert(SKIP < N, "nothing left to narrow");
    NarrowText<N - SKIP> narrow{};
    for (size_t i = SKIP; i < N; ++i) narrow.text[i - SKIP] = static_cast<char>(wide[i]);
    return narrow;
}

static_assert(is_ascii(MESSAGE_PAYLOAD_MISSING) && is_ascii(MESSAGE_PAYLOAD_NOT_LOADED) &&
                  is_ascii(INSTALLER_SUBDIRECTORY) && is_ascii(INSTALLER_NAME),
              "the tools narrow these texts unit by unit");
// The two installer names begin with the separator that the bootstrapper
// joins them with; the archive names them without it.
static_assert(INSTALLER_SUBDIRECTORY[0] == u'\\' && INSTALLER_NAME[0] == u'\\',
              "the archive names drop one leading separator");

inline constexpr NarrowText PAYLOAD_MISSING_TEXT = narrow_text<0>(MESSAGE_PAYLOAD_MISSING);
inline constexpr NarrowText PAYLOAD_EMPTY_TEXT = narrow_text<0>(MESSAGE_PAYLOAD_NOT_LOADED);
inline constexpr NarrowText ARCHIVE_TOP_TEXT = narrow_text<1>(INSTALLER_SUBDIRECTORY);
inline constexpr NarrowText INSTALLER_FILE_TEXT = narrow_text<1>(INSTALLER_NAME);

// What the bootstrapper shows when an executable has no payload resource, or
// an empty one: the tools refuse such an executable with the same words.
inline constexpr const char* PAYLOAD_MISSING_MESSAGE = PAYLOAD_MISSING_TEXT.text;
inline constexpr const char* PAYLOAD_EMPTY_MESSAGE = PAYLOAD_EMPTY_TEXT.text;

// The top-level directory of every archive, and the installer inside it.
inline constexpr const char* ARCHIVE_TOP = ARCHIVE_TOP_TEXT.text;
inline constexpr const char* INSTALLER_FILE_NAME = INSTALLER_FILE_TEXT.text;
