// A small reader of DER (the encoding of certificates and PKCS#7 signed
// data) for bytes that anyone may have written: every length is checked
// against the element that encloses it, only definite lengths below 4 GiB
// and one-byte tags are taken, and nothing recurses: callers walk a fixed
// structure one level at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// Identifier octets the signatures use: universal types, and the
// context-specific [0] and [1] of PKCS#7, constructed or primitive.
constexpr uint8_t DER_INTEGER = 0x02;
constexpr uint8_t DER_OCTET_STRING = 0x04;
constexpr uint8_t DER_OID = 0x06;
constexpr uint8_t DER_UTF8_STRING = 0x0C;
constexpr uint8_t DER_PRINTABLE_STRING = 0x13;
constexpr uint8_t DER_T61_STRING = 0x14;
constexpr uint8_t DER_IA5_STRING = 0x16;
constexpr uint8_t DER_UTC_TIME = 0x17;
constexpr uint8_t DER_GENERALIZED_TIME = 0x18;
constexpr uint8_t DER_BMP_STRING = 0x1E;
constexpr uint8_t DER_SEQUENCE = 0x30;
constexpr uint8_t DER_SET = 0x31;
constexpr uint8_t DER_CONTEXT_0 = 0xA0;  // [0], constructed
constexpr uint8_t DER_CONTEXT_1 = 0xA1;  // [1], constructed

// One element: its tag, and its content inside the buffer it was read from.
struct DerElement {
    uint8_t tag;
    const uint8_t* start;  // the tag byte
    size_t whole;          // tag, length and content bytes
    const uint8_t* content;
    size_t length;
};

// The elements still to read inside an enclosing element (or a buffer):
// next .. next + left.
struct DerCursor {
    const uint8_t* next;
    size_t left;
};

DerCursor der_cursor(const uint8_t* bytes, size_t size);
// The content of a constructed element, as a cursor over its children.
DerCursor der_inside(const DerElement& element);

// Reads the next element whatever its tag; false at the end or when its
// header or length does not fit in what is left.
bool der_next_any(DerCursor* cursor, DerElement* element);
// The same, and its tag must be tag.
bool der_next(DerCursor* cursor, uint8_t tag, DerElement* element);
// Reads the next element only when it carries tag (optional fields): true
// when it was there and read whole; *present says whether it was there.
bool der_next_optional(DerCursor* cursor, uint8_t tag, DerElement* element, bool* present);

// An OBJECT IDENTIFIER's content equals the encoded identifier.
template <size_t N>
bool der_is_oid(const DerElement& element, const uint8_t (&oid)[N]) {
    if (element.tag != DER_OID || element.length != N) return false;
    for (size_t i = 0; i < N; ++i) {
        if (element.content[i] != oid[i]) return false;
    }
    return true;
}

// Two elements with the same bytes, tag and length included.
bool der_same(const DerElement& a, const DerElement& b);

// A UTCTime (years 1950 to 2049) or GeneralizedTime in UTC, seconds whole
// (a fraction is dropped), as "2026-12-14 21:00:00 UTC". False for any
// other form.
bool der_time_text(const DerElement& element, std::string* text);

// A directory string (UTF-8, printable, IA5, T.61 taken as Latin-1, BMP) as
// UTF-8, control characters shown as '?'. False for other types.
bool der_string_text(const DerElement& element, std::string* text);

// A distinguished name as "CN=..., O=...": the usual short names, most
// specific first, attributes of other types left out. False when the Name
// does not parse.
bool der_name_text(const DerElement& name, std::string* text);
