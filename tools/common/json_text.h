// JSON text written by the tools: a small tree of values kept in the order
// they were added, and one fixed way of printing it, so that the same tree
// always gives the same bytes.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

enum class JsonKind { STRING, NUMBER, OBJECT, ARRAY };

struct JsonValue {
    JsonKind kind = JsonKind::OBJECT;
    std::string text;  // STRING: UTF-8; NUMBER: its decimal digits
    std::vector<std::pair<std::string, JsonValue>> members;  // OBJECT, in order
    std::vector<JsonValue> items;                            // ARRAY
};

JsonValue json_string(const std::string& text);
JsonValue json_number(uint64_t value);
JsonValue json_object();
JsonValue json_array();

// Appends a member to an object or an item to an array; returns the value
// added, for filling it in place.
JsonValue* json_add(JsonValue* object, const std::string& key, JsonValue value);
JsonValue* json_push(JsonValue* array, JsonValue value);

// The text in double quotes: '"' and '\' escaped, the control characters
// that have a short escape (\b \f \n \r \t) written so, the other ones below
// U+0020 as \u00XX; everything else, non-ASCII included, as its UTF-8
// bytes. A byte that is not part of well-formed UTF-8 becomes \ufffd, so the
// result is always valid JSON.
std::string json_quote(const std::string& text);

// The whole value: two spaces of indentation per level, ": " after a key,
// one member or item per line, "[]" and "{}" when empty, a final newline.
std::string json_document(const JsonValue& value);
