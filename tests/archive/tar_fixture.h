// Building blocks for the archive tests: hand-made tar headers and records,
// scratch directories, snapshots of directory trees and the tree digest that
// the peer test data uses.
#pragma once

#include <stdint.h>

#include <filesystem>
#include <map>
#include <string>

#include "archive/tar_reader.h"
#include "tests/common/test_files.h"

namespace tar_test {

// One ustar header's fields. size_field, when not empty, is written into the
// 12-byte size field as given (up to 12 bytes, no terminator added);
// otherwise size is written in octal with a NUL terminator.
struct HeaderFields {
    std::string name;
    uint64_t size = 0;
    char typeflag = '0';
    std::string prefix;
    std::string size_field;
    std::string magic = std::string(
        "ustar\0"
        "00",
        8);
    bool correct_checksum = true;
};

// A 512-byte header block.
std::string ustar_header(const HeaderFields& fields);
// Data padded with NULs to a whole number of 512-byte blocks.
std::string padded(const std::string& data);
// A header with the given name, typeflag and the data that follows it.
std::string entry(const std::string& name, const std::string& data, char typeflag = '0');
// A directory entry.
std::string directory(const std::string& name);
// A GNU 'L' header carrying name (plus the NUL that GNU tar adds) and its data.
std::string long_name_entry(const std::string& name);
// One pax record "<length> key=value\n" with its length computed.
std::string pax_record(const std::string& keyword, const std::string& value);
// An 'x' (or 'g') header whose data is the given records.
std::string pax_entry(const std::string& records, char typeflag = 'x');
// Two zero blocks.
std::string end_of_archive();

using test_files::ScratchDir;

// Path (components joined by "/", relative to the root) -> "dir" for a
// directory, the lowercase hex SHA-256 of the contents for a regular file,
// "other" for anything else.
using Tree = std::map<std::string, std::string>;
Tree snapshot_tree(const std::filesystem::path& root);
std::string describe(const Tree& tree);

std::string sha256_hex(const std::string& bytes);
// SHA-256 of the JSON text of the tree with sorted keys, ASCII escapes and
// no blanks, as Python's json.dumps(tree, sort_keys=True, ensure_ascii=True,
// separators=(",", ":")) writes it.
std::string tree_digest(const Tree& tree);

// Root path in the form extract_tar takes (UTF-16 from the UTF-8 path).
std::u16string wide_path(const std::filesystem::path& path);
// Runs extract_tar over the bytes into root. Inline, so that users of the
// builders alone need not link the reader.
inline bool extract(const std::string& archive, const std::filesystem::path& root) {
    const std::u16string wide_root = wide_path(root);
    return extract_tar(reinterpret_cast<const uint8_t*>(archive.data()), archive.size(),
                       wide_root.c_str());
}

using test_files::read_file;
using test_files::write_file;
// Runs a shell command; its exit status.
int run_command(const std::string& command);
// The text quoted for a POSIX shell.
std::string shell_quote(const std::string& text);

}  // namespace tar_test
