/*
 * Builds tar archives in memory as strings and reduces extracted directory trees to values that
 * tests can compare. An archive is made by joining entries, each a 512-byte header and its padded
 * data, and closing with end_of_archive; long-name and pax entries go before the entry they
 * describe. On the other side, snapshot_tree maps relative paths to content hashes, and
 * tree_digest condenses that map into one hash through a fixed JSON form. Helpers for UTF-16 paths
 * and shell commands complete the set.
 */
#include "tests/archive/tar_fixture.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tar_test {

namespace fs = std::filesystem;

namespace {

// Overwrites in place and clips text to width, so the block keeps its length. A text that fills
// the field leaves no NUL after it.
void put_field(std::string& block, size_t offset, size_t width, const std::string& text) {
    block.replace(offset, std::min(width, text.size()), text.substr(0, width));
}

// Fills from the right with leading zeros: octal(0644, 7) is "0000644". Digits that do not fit are
// dropped from the top.
std::string octal(uint64_t value, size_t digits) {
    std::string text(digits, '0');
    for (size_t i = digits; i-- > 0; value >>= 3) text[i] = static_cast<char>('0' + (value & 7));
    return text;
}

}  // namespace

std::string ustar_header(const HeaderFields& fields) {
    std::string block(512, '\0');
    put_field(block, 0, 100, fields.name);
    put_field(block, 100, 8, octal(0644, 7));
    put_field(block, 108, 8, octal(0, 7));
    put_field(block, 116, 8, octal(0, 7));
    // A given size_field goes in as raw text, which lets a test write a malformed size or one that
    // disagrees with the data.
    if (fields.size_field.empty()) {
        put_field(block, 124, 12, octal(fields.size, 11));
    } else {
        put_field(block, 124, 12, fields.size_field);
    }
    put_field(block, 136, 12, octal(0, 11));
    block[156] = fields.typeflag;
    put_field(block, 257, 8, fields.magic);
    put_field(block, 345, 155, fields.prefix);

    // The reader ignores the checksum; a right one keeps the other tools
    // happy, a wrong one shows that it is not looked at.
    block.replace(148, 8, 8, ' ');
    // Summed while the checksum field holds eight spaces, as the format requires. The bytes are
    // taken as unsigned; 512 of them reach at most 130560, which fits six octal digits.
    unsigned sum = 0;
    for (unsigned char byte : block) sum += byte;
    if (!fields.correct_checksum) sum += 1;
    put_field(block, 148, 8, octal(sum, 6) + std::string("\0 ", 2));
    return block;
}

std::string padded(const std::string& data) {
    std::string out = data;
    // Rounds up to whole blocks: 1 byte becomes 512, 512 stays 512 and empty data adds no block.
    out.resize((data.size() + 511) / 512 * 512, '\0');
    return out;
}

std::string entry(const std::string& name, const std::string& data, char typeflag) {
    HeaderFields fields;
    fields.name = name;
    // The size is that of the data before padding.
    fields.size = data.size();
    fields.typeflag = typeflag;
    return ustar_header(fields) + padded(data);
}

std::string directory(const std::string& name) { return entry(name, "", '5'); }

std::string long_name_entry(const std::string& name) {
    // The NUL is part of the data, so a 120-byte name is stored with size 121.
    return entry("././@LongLink", name + std::string(1, '\0'), 'L');
}

std::string pax_record(const std::string& keyword, const std::string& value) {
    const size_t body = 1 + keyword.size() + 1 + value.size() + 1;  // " k=v\n"
    // The length counts its own digits, so it is searched upward from the least possible. For
    // path=abc the body is 10; 11 fails, as two digits and 10 make 12, and 12 holds.
    size_t length = body + 1;
    while (std::to_string(length).size() + body != length) ++length;
    return std::to_string(length) + " " + keyword + "=" + value + "\n";
}

std::string pax_entry(const std::string& records, char typeflag) {
    return entry("PaxHeaders/x", records, typeflag);
}

std::string end_of_archive() { return std::string(1024, '\0'); }

Tree snapshot_tree(const fs::path& root) {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string relative = fs::relative(it->path(), root).generic_string();
        // Does not follow links, so a symbolic link is recorded as "other" and not as its target.
        const fs::file_status status = it->symlink_status();
        if (fs::is_directory(status)) {
            tree[relative] = "dir";
        } else if (fs::is_regular_file(status)) {
            tree[relative] = sha256_hex(read_file(it->path()));
        } else {
            tree[relative] = "other";
        }
    }
    return tree;
}

std::string describe(const Tree& tree) {
    std::ostringstream out;
    for (const auto& [path, value] : tree) out << "  " << path << " : " << value << "\n";
    return out.str();
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("EVP_Digest failed");
    }
    static const char HEX[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += HEX[digest[i] >> 4];
        text += HEX[digest[i] & 15];
    }
    return text;
}

namespace {

// Decodes one UTF-8 sequence at text[i] (the tree's names came through the
// strict decoder, so they are well-formed) and advances i.
uint32_t next_code_point(const std::string& text, size_t& i) {
    const unsigned char lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80) return lead;
    const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    // Keeps the payload bits of the lead byte: five, four or three for 1, 2 or 3 extra bytes. C3
    // BC gives 3 << 6 | 0x3C, which is U+00FC.
    uint32_t value = lead & (0x3F >> extra);
    for (int k = 0; k < extra && i < text.size(); ++k) {
        value = (value << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    }
    return value;
}

void append_json_string(std::string& out, const std::string& text) {
    char escape[8];
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const uint32_t c = next_code_point(text, i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\b') {
            out += "\\b";
        } else if (c == '\f') {
            out += "\\f";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (c < 0x10000) {
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            const uint32_t v = c - 0x10000;
            std::snprintf(escape, sizeof escape, "\\u%04x", 0xD800 + (v >> 10));
            out += escape;
            std::snprintf(escape, sizeof escape, "\\u%04x", 0xDC00 + (v & 0x3FF));
            out += escape;
        }
    }
    out += '"';
}

}  // namespace

// The JSON has no spaces, and its separators, escapes and key order all enter the hash; changing
// one of them changes every non-empty tree's digest.
std::string tree_digest(const Tree& tree) {
    // std::map orders UTF-8 keys bytewise, which is code point order.
    std::string json = "{";
    bool first = true;
    for (const auto& [path, value] : tree) {
        if (!first) json += ',';
        first = false;
        append_json_string(json, path);
        json += ':';
        append_json_string(json, value);
    }
    json += '}';
    return sha256_hex(json);
}

std::u16string wide_path(const fs::path& path) {
    const std::string text = path.string();
    std::u16string wide;
    for (size_t i = 0; i < text.size();) {
        const uint32_t c = next_code_point(text, i);
        if (c < 0x10000) {
            wide += static_cast<char16_t>(c);
        } else {
            wide += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            wide += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return wide;
}

int run_command(const std::string& command) {
    const int status = std::system(command.c_str());
    // -1 covers both a shell that could not be started and one ended by a signal; otherwise the
    // result is the exit code.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and opens them again: it's becomes
            // 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace tar_test
