/*
 * Cuts a byte buffer into tag, length and content elements, and turns times, strings and names
 * into text for display. Elements and cursors only point into the caller's buffer, so it must
 * outlive them. Every header is decoded in der_next_any; der_next and der_next_optional look at
 * the tag and then go through it, and a failed read leaves the cursor where it was. The text
 * functions take an element already read, and der_name_text steps down through der_inside one
 * level at a time.
 */
#include "tools/common/der_reader.h"

#include <vector>

namespace {

// Long-form lengths take at most this many bytes: no signature comes near
// 4 GiB, and a smaller cap keeps every sum far below SIZE_MAX.
constexpr uint8_t MAX_LENGTH_BYTES = 4;

bool is_digits(const uint8_t* text, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// Writes one to three bytes, so code must stay below 0x10000; the callers pass a single byte or
// one 16-bit unit. 0xE9 becomes C3 A9.
void append_utf8(uint32_t code, std::string* text) {
    if (code < 0x20 || code == 0x7F) {
        text->push_back('?');
    } else if (code < 0x80) {
        text->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        text->push_back(static_cast<char>(0xC0 | code >> 6));
        text->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        text->push_back(static_cast<char>(0xE0 | code >> 12));
        text->push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
        text->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// The short names of the attribute types a signer's subject shows.
struct NameKey {
    uint8_t oid[3];
    const char* label;
};
constexpr NameKey NAME_KEYS[] = {
    {{0x55, 0x04, 0x03}, "CN"}, {{0x55, 0x04, 0x0B}, "OU"}, {{0x55, 0x04, 0x0A}, "O"},
    {{0x55, 0x04, 0x07}, "L"},  {{0x55, 0x04, 0x08}, "ST"}, {{0x55, 0x04, 0x06}, "C"},
};

// The match covers the length too, so a longer identifier that merely begins with a listed one
// gets nullptr.
const char* name_label(const DerElement& type) {
    for (const NameKey& key : NAME_KEYS) {
        if (der_is_oid(type, key.oid)) return key.label;
    }
    return nullptr;
}

// One relative distinguished name (a SET of type and value pairs) as
// "KEY=value" parts, in order.
bool rdn_parts(const DerElement& rdn, std::vector<std::string>* parts) {
    DerCursor pairs = der_inside(rdn);
    DerElement pair;
    // Ends because each successful read takes at least two bytes off the cursor.
    while (pairs.left > 0) {
        if (!der_next(&pairs, DER_SEQUENCE, &pair)) return false;
        DerCursor inside = der_inside(pair);
        DerElement type;
        DerElement value;
        if (!der_next(&inside, DER_OID, &type) || !der_next_any(&inside, &value)) return false;
        const char* label = name_label(type);
        std::string text;
        // An unlisted type or a value that is not a supported string is skipped without failing
        // the name; only broken structure returns false.
        if (label != nullptr && der_string_text(value, &text)) {
            parts->push_back(std::string(label) + "=" + text);
        }
    }
    return true;
}

}  // namespace

DerCursor der_cursor(const uint8_t* bytes, size_t size) { return DerCursor{bytes, size}; }

DerCursor der_inside(const DerElement& element) {
    return DerCursor{element.content, element.length};
}

bool der_next_any(DerCursor* cursor, DerElement* element) {
    // The smallest element is a tag and one length byte.
    if (cursor->left < 2) return false;
    const uint8_t* bytes = cursor->next;
    // Tag number 31 announces a multi-byte tag, which nothing here uses.
    if ((bytes[0] & 0x1F) == 0x1F) return false;
    size_t header = 2;
    size_t length = bytes[1];
    // With the high bit set, the low seven bits count the length bytes that follow, high byte
    // first: 30 82 01 0A has count 2, length 266 and a header of 4 bytes.
    if (length & 0x80) {
        const uint8_t count = bytes[1] & 0x7F;
        // 0x80 alone is BER's indefinite length, which DER forbids.
        if (count == 0 || count > MAX_LENGTH_BYTES || cursor->left - 2 < count) return false;
        length = 0;
        for (uint8_t i = 0; i < count; ++i) length = length << 8 | bytes[2 + i];
        header += count;
    }
    // The checks above keep header within left, so the subtraction cannot wrap, whereas header +
    // length could overflow a 32-bit size_t.
    if (length > cursor->left - header) return false;
    *element = DerElement{bytes[0], bytes, header + length, bytes + header, length};
    cursor->next += header + length;
    cursor->left -= header + length;
    return true;
}

bool der_next(DerCursor* cursor, uint8_t tag, DerElement* element) {
    return cursor->left > 0 && cursor->next[0] == tag && der_next_any(cursor, element);
}

bool der_next_optional(DerCursor* cursor, uint8_t tag, DerElement* element, bool* present) {
    *present = cursor->left > 0 && cursor->next[0] == tag;
    // When the field is absent this is true but *element is not written, so callers must test
    // *present before using it.
    return !*present || der_next_any(cursor, element);
}

bool der_same(const DerElement& a, const DerElement& b) {
    // Equal sizes keep the loop inside both elements.
    if (a.whole != b.whole) return false;
    for (size_t i = 0; i < a.whole; ++i) {
        if (a.start[i] != b.start[i]) return false;
    }
    return true;
}

bool der_time_text(const DerElement& element, std::string* text) {
    const uint8_t* at = element.content;
    size_t year_digits = 0;
    if (element.tag == DER_UTC_TIME && element.length == 13) {
        year_digits = 2;
    } else if (element.tag == DER_GENERALIZED_TIME && element.length >= 15) {
        year_digits = 4;
    } else {
        return false;
    }
    // Digits for the year, month, day, hours, minutes and seconds, then
    // either "Z" or (GeneralizedTime only) a fraction and "Z".
    const size_t digits = year_digits + 10;
    if (!is_digits(at, digits) || at[element.length - 1] != 'Z') return false;
    // Bytes remain between the seconds and the "Z". For 20261214210000.5Z the length is 17 and
    // digits is 14, so the '.' is at index 14 and 17 - 14 - 2 = 1 fraction digit is checked.
    if (element.length != digits + 1) {
        if (year_digits == 2 || at[digits] != '.' ||
            !is_digits(at + digits + 1, element.length - digits - 2)) {
            return false;
        }
    }
    std::string year(at, at + year_digits);
    // Both strings have two digits, so text order is number order: "49" gives 2049, "50" gives
    // 1950.
    if (year_digits == 2) year = (year < "50" ? "20" : "19") + year;
    const uint8_t* rest = at + year_digits;
    *text = year + "-" + std::string(rest, rest + 2) + "-" + std::string(rest + 2, rest + 4) + " " +
            std::string(rest + 4, rest + 6) + ":" + std::string(rest + 6, rest + 8) + ":" +
            std::string(rest + 8, rest + 10) + " UTC";
    return true;
}

bool der_string_text(const DerElement& element, std::string* text) {
    text->clear();
    const uint8_t* at = element.content;
    switch (element.tag) {
        case DER_UTF8_STRING:
            // Kept as it is but for control characters: the name is shown,
            // never used as a path or a key.
            for (size_t i = 0; i < element.length; ++i) {
                text->push_back(at[i] < 0x20 || at[i] == 0x7F ? '?' : static_cast<char>(at[i]));
            }
            return true;
        case DER_PRINTABLE_STRING:
        case DER_IA5_STRING:
        case DER_T61_STRING:
            // Each byte is taken as a code point of its own, so bytes from 0x80 up grow to two.
            for (size_t i = 0; i < element.length; ++i) append_utf8(at[i], text);
            return true;
        case DER_BMP_STRING:
            if (element.length % 2 != 0) return false;
            for (size_t i = 0; i < element.length; i += 2) {
                const uint32_t unit = uint32_t{at[i]} << 8 | at[i + 1];
                // A surrogate half alone says nothing readable.
                append_utf8(unit >= 0xD800 && unit < 0xE000 ? '?' : unit, text);
            }
            return true;
        default:
            return false;
    }
}

bool der_name_text(const DerElement& name, std::string* text) {
    if (name.tag != DER_SEQUENCE) return false;
    std::vector<std::string> parts;
    DerCursor rdns = der_inside(name);
    DerElement rdn;
    while (rdns.left > 0) {
        if (!der_next(&rdns, DER_SET, &rdn) || !rdn_parts(rdn, &parts)) return false;
    }
    // Cleared only once the whole name has parsed, so a failure leaves the caller's text alone.
    text->clear();
    // Walks backwards, since the encoding usually starts with the broadest part: C=DE, O=Example,
    // CN=App becomes "CN=App, O=Example, C=DE". The unsigned i stays one above the index so that
    // the loop can stop at 0.
    for (size_t i = parts.size(); i > 0; --i) {
        if (!text->empty()) *text += ", ";
        *text += parts[i - 1];
    }
    return true;
}
