// The rules an extracted path must obey, stated a second time on purpose:
// independently of archive/entry_path.cpp, its helpers and its constants
// (510 below is written out, not taken from the sanitizer's header), so that
// the fuzz targets can use them as an oracle and a fault in either statement
// shows as a disagreement between the two.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace path_rules {

inline bool is_separator(char16_t unit) { return unit == u'/' || unit == u'\\'; }

// Components of text split at '/' and '\'; runs of separators and the
// separators at either end give no empty components.
inline std::vector<std::u16string> split(const std::u16string& text) {
    std::vector<std::u16string> parts;
    std::u16string current;
    for (char16_t unit : text) {
        if (is_separator(unit)) {
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current += unit;
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

// Control characters, '"', '*', ':', '<', '>', '?', '|'.
inline bool is_refused_unit(char16_t unit) {
    return unit < 0x20 || unit == u'"' || unit == u'*' || unit == u':' || unit == u'<' ||
           unit == u'>' || unit == u'?' || unit == u'|';
}

// Names Windows opens as devices: the part before the first '.', with the
// spaces at its end dropped, is CON, PRN, AUX, NUL, CONIN$, CONOUT$, or COM
// or LPT and a digit 1-9 or a superscript 1-3; ASCII letters compared
// without case.
inline bool is_device_name(std::u16string_view component) {
    std::u16string_view trimmed = component.substr(0, component.find(u'.'));
    const size_t kept = trimmed.find_last_not_of(u' ');
    trimmed = trimmed.substr(0, kept == std::u16string_view::npos ? 0 : kept + 1);
    // None of the names is longer than CONOUT$, and a copy this short is
    // kept inside the string, without a heap allocation (the tar target
    // checks a component for every directory an archive creates).
    if (trimmed.size() > 7) return false;
    std::u16string base(trimmed);
    for (char16_t& unit : base) {
        if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - 32);
    }
    for (const char16_t* device : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"}) {
        if (base == device) return true;
    }
    if (base.size() != 4) return false;
    const std::u16string_view port = std::u16string_view(base).substr(0, 3);
    const std::u16string_view digits = u"123456789\u00B9\u00B2\u00B3";
    return (port == u"COM" || port == u"LPT") && digits.find(base[3]) != std::u16string_view::npos;
}

// A component that may stand in an accepted path ("." is dropped before).
inline bool is_safe_component(std::u16string_view component) {
    if (component.empty() || component == u"." || component == u"..") return false;
    for (char16_t unit : component) {
        if (is_refused_unit(unit) || is_separator(unit)) return false;
    }
    const char16_t last = component.back();
    if (last == u'.' || last == u' ') return false;
    return !is_device_name(component);
}

// Longest relative path the sanitizer outputs, in UTF-16 units.
constexpr size_t RELATIVE_PATH_LIMIT = 510;

// A relative path as the sanitizer outputs it: safe components joined by
// single backslashes, none at either end, at most 510 units.
inline bool is_safe_relative_path(std::u16string_view path) {
    if (path.empty() || path.size() > RELATIVE_PATH_LIMIT) return false;
    if (path.front() == u'\\' || path.back() == u'\\') return false;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find(u'\\', start);
        const std::u16string_view component = path.substr(
            start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
        if (!is_safe_component(component)) return false;
        if (end == std::u16string_view::npos) return true;
        start = end + 1;
    }
}

}  // namespace path_rules
