#include "tools/common/version_info.h"

#include <vector>

#include "platform/posix/utf8.h"
#include "tools/common/pe_reader.h"

namespace {

// Every node starts with its length in bytes (itself included), its value's
// length and its type, 16 bits each, then its key: UTF-16 up to a NUL.
constexpr uint64_t NODE_HEADER_BYTES = 6;
constexpr uint64_t NODE_VALUE_LENGTH = 2;
constexpr uint64_t NODE_TYPE = 4;
// A text value's length counts UTF-16 units; any other value's, bytes.
constexpr uint16_t NODE_TYPE_TEXT = 1;

// One node of the block. Invariant: start + NODE_HEADER_BYTES <= value <= end
// and children <= end, all inside the parent.
struct VersionNode {
    uint64_t end;  // first byte after the node
    std::u16string key;
    uint64_t value;        // the value's first byte, after the key's padding
    uint64_t value_bytes;  // cut to what the node holds
    uint64_t children;     // the first child's place, after the value's padding
};

// Nodes, keys and values start on 4-byte boundaries counted from the
// block's first byte. Offsets stay below 2^16 + 3: no wrap.
uint64_t align4(uint64_t offset) { return (offset + 3) & ~uint64_t{3}; }

// The node at start, which must lie whole before limit.
bool read_node(const uint8_t* block, uint64_t start, uint64_t limit, VersionNode* node) {
    if (!span_fits(start, NODE_HEADER_BYTES, limit)) return false;
    const uint64_t length = read_le16(block + start);
    if (length < NODE_HEADER_BYTES || !span_fits(start, length, limit)) return false;
    node->end = start + length;
    node->key.clear();
    uint64_t at = start + NODE_HEADER_BYTES;
    for (;; at += 2) {
        if (!span_fits(at, 2, node->end)) return false;  // no NUL inside the node
        const char16_t unit = read_le16(block + at);
        if (unit == 0) break;
        node->key.push_back(unit);
    }
    node->value = align4(at + 2);
    if (node->value > node->end) node->value = node->end;
    const uint64_t declared = read_le16(block + start + NODE_VALUE_LENGTH);
    const bool text = read_le16(block + start + NODE_TYPE) == NODE_TYPE_TEXT;
    node->value_bytes = text ? 2 * declared : declared;
    // Some writers count a text value's bytes, not its units: never past
    // the node either way.
    if (node->value_bytes > node->end - node->value) node->value_bytes = node->end - node->value;
    node->children = align4(node->value + node->value_bytes);
    if (node->children > node->end) node->children = node->end;
    return true;
}

bool key_is(const VersionNode& node, const char* ascii) {
    size_t i = 0;
    for (; ascii[i] != 0; ++i) {
        if (i >= node.key.size() || node.key[i] != static_cast<char16_t>(ascii[i])) return false;
    }
    return i == node.key.size();
}

// The node's children, in order. The padding after the last one (under a
// header's worth of bytes) is not a child.
bool read_children(const uint8_t* block, const VersionNode& parent,
                   std::vector<VersionNode>* children) {
    children->clear();
    for (uint64_t at = parent.children; at + NODE_HEADER_BYTES <= parent.end;) {
        VersionNode child;
        if (!read_node(block, at, parent.end, &child)) return false;
        children->push_back(child);
        at = align4(child.end);
    }
    return true;
}

// A text value as UTF-8, up to its NUL; unpaired surrogates become U+FFFD.
std::string value_text(const uint8_t* block, const VersionNode& node) {
    std::u16string units;
    for (uint64_t at = node.value; at + 2 <= node.value + node.value_bytes; at += 2) {
        const char16_t unit = read_le16(block + at);
        if (unit == 0) break;
        units.push_back(unit);
    }
    // At most three bytes for each unit, and the NUL.
    std::string out(3 * units.size() + 1, '\0');
    const int64_t length = utf16_to_utf8(units.c_str(), out.data(), out.size(), true);
    out.resize(length < 0 ? 0 : static_cast<size_t>(length));
    return out;
}

void keep_string(const uint8_t* block, const VersionNode& node, VersionStrings* strings) {
    struct Field {
        const char* key;
        std::string* value;
    };
    const Field fields[] = {{"ProductName", &strings->product_name},
                            {"CompanyName", &strings->company_name},
                            {"FileVersion", &strings->file_version},
                            {"ProductVersion", &strings->product_version}};
    for (const Field& field : fields) {
        if (key_is(node, field.key)) *field.value = value_text(block, node);
    }
}

}  // namespace

bool read_version_block(const uint8_t* block, uint64_t size, VersionStrings* strings) {
    *strings = VersionStrings();
    VersionNode root;
    if (!read_node(block, 0, size, &root) || !key_is(root, "VS_VERSION_INFO")) return false;
    std::vector<VersionNode> sections;
    if (!read_children(block, root, &sections)) return false;
    for (const VersionNode& section : sections) {
        if (!key_is(section, "StringFileInfo")) continue;
        std::vector<VersionNode> tables;
        if (!read_children(block, section, &tables)) return false;
        if (tables.empty()) return true;
        std::vector<VersionNode> entries;
        if (!read_children(block, tables[0], &entries)) return false;
        for (const VersionNode& entry : entries) keep_string(block, entry, strings);
        return true;
    }
    return true;
}

bool image_version_strings(const uint8_t* image, uint64_t size, VersionStrings* strings) {
    PeImage pe;
    std::string ignored;
    std::vector<ResourceItem> items;
    if (!read_pe_image(image, size, &pe, &ignored) || !read_resources(pe, &items, &ignored)) {
        return false;
    }
    // Of several blocks, the one with the lowest name and language: the one
    // a resource compiler numbers 1, whatever order the directories list.
    const ResourceItem* chosen = nullptr;
    for (const ResourceItem& item : items) {
        if (item.type.named || item.type.id != PE_RESOURCE_TYPE_VERSION) continue;
        if (chosen == nullptr || resource_item_less(item, *chosen)) chosen = &item;
    }
    if (chosen != nullptr) return read_version_block(chosen->data, chosen->size, strings);
    return false;
}

std::string stated_version(const VersionStrings& strings) {
    return strings.product_version.empty() ? strings.file_version : strings.product_version;
}
