/*
 * Builds a tree of JSON values and prints it as text. Nodes come from the small constructors and
 * are hung into a parent with json_add or json_push. json_document then walks the tree:
 * write_value prints strings and numbers itself and hands objects and arrays to write_container,
 * which calls write_value again for each child, one level deeper. The output string is passed down
 * by pointer and only appended to, so the order of calls is the order of the text.
 */
#include "tools/common/json_text.h"

#include "platform/posix/utf8.h"

// The text is stored unescaped. Escaping happens once, in json_quote at print time, so text
// escaped beforehand would come out escaped twice.
JsonValue json_string(const std::string& text) {
    JsonValue value;
    value.kind = JsonKind::STRING;
    value.text = text;
    return value;
}

// The digits are kept as text and printed as they are, so a 64-bit value loses no precision here.
JsonValue json_number(uint64_t value) {
    JsonValue number;
    number.kind = JsonKind::NUMBER;
    number.text = std::to_string(value);
    return number;
}

// A default JsonValue already has kind OBJECT and no members, which prints as "{}".
JsonValue json_object() { return JsonValue(); }

JsonValue json_array() {
    JsonValue value;
    value.kind = JsonKind::ARRAY;
    return value;
}

// The returned pointer refers into the members vector. Another json_add on the same object may
// move the elements, so finish filling one member before adding its sibling. Keys are not
// compared: a repeated key is printed twice.
JsonValue* json_add(JsonValue* object, const std::string& key, JsonValue value) {
    object->members.emplace_back(key, std::move(value));
    return &object->members.back().second;
}

JsonValue* json_push(JsonValue* array, JsonValue value) {
    array->items.push_back(std::move(value));
    return &array->items.back();
}

namespace {

// The escape of a byte below 0x20, or of '"' or '\'; empty for the others.
std::string escape_of(uint8_t byte) {
    static const char DIGITS[] = "0123456789abcdef";
    switch (byte) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            break;
    }
    if (byte >= 0x20) return std::string();
    return std::string("\\u00") + DIGITS[byte >> 4] + DIGITS[byte & 0xF];
}

void write_value(const JsonValue& value, int depth, std::string* out);

void write_indent(int depth, std::string* out) { out->append(2 * static_cast<size_t>(depth), ' '); }

// Members or items, one a line, between the brackets.
void write_container(const JsonValue& value, int depth, std::string* out) {
    const bool object = value.kind == JsonKind::OBJECT;
    const size_t count = object ? value.members.size() : value.items.size();
    out->push_back(object ? '{' : '[');
    for (size_t i = 0; i < count; ++i) {
        // The comma goes before each element but the first, so none is left after the last.
        out->append(i == 0 ? "\n" : ",\n");
        write_indent(depth + 1, out);
        if (object) {
            out->append(json_quote(value.members[i].first) + ": ");
            write_value(value.members[i].second, depth + 1, out);
        } else {
            write_value(value.items[i], depth + 1, out);
        }
    }
    if (count > 0) {
        out->push_back('\n');
        write_indent(depth, out);
    }
    out->push_back(object ? '}' : ']');
}

void write_value(const JsonValue& value, int depth, std::string* out) {
    switch (value.kind) {
        case JsonKind::STRING:
            out->append(json_quote(value.text));
            return;
        case JsonKind::NUMBER:
            out->append(value.text);
            return;
        case JsonKind::OBJECT:
        case JsonKind::ARRAY:
            write_container(value, depth, out);
            return;
    }
}

}  // namespace

std::string json_quote(const std::string& text) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        const uint8_t byte = bytes[i];
        if (byte < 0x80) {
            const std::string escape = escape_of(byte);
            if (escape.empty()) {
                out.push_back(static_cast<char>(byte));
            } else {
                out.append(escape);
            }
            ++i;
            continue;
        }
        // Decoding works on a copy of the index, so i still marks the start of the character when
        // its bytes are copied or when decoding fails.
        size_t next = i;
        if (utf8_decode_one(bytes, text.size(), &next) == UTF8_INVALID) {
            out.append("\\ufffd");
            // One byte at a time: a well-formed character right after a
            // stray byte is kept.
            ++i;
            continue;
        }
        out.append(text, i, next - i);
        i = next;
    }
    out.push_back('"');
    return out;
}

std::string json_document(const JsonValue& value) {
    std::string out;
    write_value(value, 0, &out);
    out.push_back('\n');
    return out;
}
