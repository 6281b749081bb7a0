// The tar reader over hand-built archives, extracted onto the real file
// system through the platform layer: every row gives the archive, the
// result and the whole tree left under the root (also after a failure).
#include "archive/tar_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/archive/tar_fixture.h"

namespace {

using namespace tar_test;
namespace fs = std::filesystem;

// Marks a directory where contents are expected. The leading 0x01 byte keeps it apart from the
// file contents used in the rows.
const std::string DIR = "\x01(dir)";

// The expected tree: files with their contents, directories marked DIR, and
// every parent of a listed path as a directory, since the reader creates
// parents for every entry.
Tree expect(const std::vector<std::pair<std::string, std::string>>& items) {
    // Keys have no trailing slash, as in a snapshot, so the rows list "d" for an entry named "d/".
    Tree tree;
    for (const auto& [path, content] : items) {
        // Adds each prefix that ends before a slash: "a/b/c.txt" gives "a" and "a/b", and the path
        // itself is set after the loop.
        for (size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            tree[path.substr(0, slash)] = "dir";
        }
        tree[path] = content == DIR ? "dir" : sha256_hex(content);
    }
    return tree;
}

struct ArchiveRow {
    std::string name;
    std::string archive;
    bool ok;
    // On a refused row this is what the entries before the refused one left behind; {} says that
    // nothing at all was created.
    Tree tree;
};

void check_rows(const std::vector<ArchiveRow>& rows) {
    for (const ArchiveRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A new root for each row, so that a file left by one archive cannot satisfy or spoil the
        // next.
        ScratchDir root;
        EXPECT_EQ(extract(row.archive, root.path()), row.ok);
        const Tree got = snapshot_tree(root.path());
        EXPECT_EQ(got, row.tree) << "got:\n" << describe(got) << "want:\n" << describe(row.tree);
    }
}

// The header block alone. The rows add the data themselves, so the size can promise more or less
// than what follows.
std::string header(const std::string& name, uint64_t size, char typeflag) {
    HeaderFields fields;
    fields.name = name;
    fields.size = size;
    fields.typeflag = typeflag;
    return ustar_header(fields);
}

// The field text must not be empty, or ustar_header falls back to the numeric size, which is 0
// here. The type flag stays '0', a regular file.
std::string header_with_size_field(const std::string& name, const std::string& size_field) {
    HeaderFields fields;
    fields.name = name;
    fields.size_field = size_field;
    return ustar_header(fields);
}

std::string repeat(const std::string& piece, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// An ASCII relative path of exactly length bytes made of components of at
// most 100 bytes (every file system here takes those), ending in a file name.
std::string path_of_length(size_t length, char letter) {
    // Takes 100 bytes per turn while more than 100 are left, so the last part has 1 to 100 letters
    // and the path cannot end in a slash. For 510 that is five directories of 99 letters and a
    // file name of 10.
    std::string path;
    while (length - path.size() > 100) path += std::string(99, letter) + "/";
    path.append(length - path.size(), letter);
    return path;
}

// Bytes that are valid as a base-256 size field holding value.
std::string base256(uint64_t value) {
    // Bytes 1 to 3 stay zero, so the 64-bit value fits without touching the marker byte.
    std::string field(12, '\0');
    field[0] = static_cast<char>(0x80);
    // Fills from the last byte backwards, lowest byte first: 1000 is 0x03E8, which puts 0xE8 into
    // byte 11 and 0x03 into byte 10.
    for (int i = 11; i >= 4; --i, value >>= 8) field[i] = static_cast<char>(value & 0xFF);
    return field;
}

const std::string HELLO = "hello, world\n";

TEST(TarReaderTest, WalksBlocksAndEndsWhereTheDataEnds) {
    const std::string one = entry("one.txt", HELLO);
    const std::string two = entry("two.txt", "2");
    // Fewer than 512 bytes left count as a normal end, with or without zero blocks before them.
    // Data is different: it must be there together with its padding, so 3 bytes of a promised 3
    // are refused when the block is cut off. In the directory row the skipped 1024 bytes are
    // themselves a valid entry, so a reader that did not step over them would create
    // "not-a-header".
    check_rows({
        {"no bytes", "", true, {}},
        {"511 bytes of anything", std::string(511, 'x'), true, {}},
        {"first block all zeros, an entry behind it", std::string(512, '\0') + one, true, {}},
        {"entries after a single zero block are not read", one + std::string(512, '\0') + two, true,
         expect({{"one.txt", HELLO}})},
        {"entries after the two-block end are not read", one + end_of_archive() + two, true,
         expect({{"one.txt", HELLO}})},
        {"no zero blocks at the end", one + two, true,
         expect({{"one.txt", HELLO}, {"two.txt", "2"}})},
        {"1 stray byte after the last entry", one + "Z", true, expect({{"one.txt", HELLO}})},
        {"511 stray bytes after the last entry", one + std::string(511, 'Z'), true,
         expect({{"one.txt", HELLO}})},
        {"data fits but its padding runs past the end", one + header("two.txt", 3, '0') + "abc",
         false, expect({{"one.txt", HELLO}})},
        {"pre-POSIX file type NUL", entry("old.txt", "v7", '\0'), true,
         expect({{"old.txt", "v7"}})},
        {"empty file", entry("empty", ""), true, expect({{"empty", ""}})},
        {"data of exactly one block", entry("block", std::string(512, 'b')), true,
         expect({{"block", std::string(512, 'b')}})},
        {"nested parents are created", entry("a/b/c.txt", HELLO), true,
         expect({{"a/b/c.txt", HELLO}})},
        {"directory entry", directory("d/") + entry("d/f", "x"), true,
         expect({{"d", DIR}, {"d/f", "x"}})},
        {"directory data is skipped, not read",
         header("d", 1024, '5') + padded(entry("not-a-header", "x")) + entry("after", "y"), true,
         expect({{"d", DIR}, {"after", "y"}})},
        {"NUL-typed name ending in a slash is a file", entry("f/", "z", '\0'), true,
         expect({{"f", "z"}})},
    });
}

TEST(TarReaderTest, SizeFieldFormsAndBounds) {
    // 1000 bytes take two blocks, so the padded tail is 1024 bytes long.
    const std::string data1000 = std::string(1000, 'q');
    const std::string archive_tail = padded(data1000);
    // The text "17 xyz" is octal 17, so 15 bytes are expected. Rounding 2^64 - 511 up to whole
    // blocks would wrap to 0, and 2^64 - 512 needs no rounding but wraps to 0 when added to the
    // 512 bytes of the header; both must be refused, not taken as small. For 600 bytes the archive
    // needs 1024 behind the header, so 512 or 600 are too few. A directory's size obeys the same
    // bound although its data is not used.
    check_rows({
        {"octal 1750 then space",
         header_with_size_field("f", std::string("00000001750 ", 12)) + archive_tail, true,
         expect({{"f", data1000}})},
        {"octal 1750 then NUL",
         header_with_size_field("f", std::string("1750\0", 5)) + archive_tail, true,
         expect({{"f", data1000}})},
        {"leading spaces and NULs",
         header_with_size_field("f", std::string("  \0  \0  1750", 12)) + archive_tail, true,
         expect({{"f", data1000}})},
        {"digits, space, letters",
         header_with_size_field("f", "17 xyz") + padded("0123456789abcde"), true,
         expect({{"f", "0123456789abcde"}})},
        {"only spaces is size 0", header_with_size_field("f", std::string(12, ' ')), true,
         expect({{"f", ""}})},
        {"base-256 size", header_with_size_field("f", base256(1000)) + archive_tail, true,
         expect({{"f", data1000}})},
        {"digit 8", header_with_size_field("f", "00000000008 ") + padded("x"), false, {}},
        {"letter", header_with_size_field("f", "0000000000a ") + padded("x"), false, {}},
        {"sign", header_with_size_field("f", "+0000000001 ") + padded("x"), false, {}},
        {"negative base-256", header_with_size_field("f", std::string(12, '\xFF')), false, {}},
        {"base-256 above 2^64 - 512",
         header_with_size_field("f", base256(0xFFFFFFFFFFFFFE01ull)),
         false,
         {}},
        {"base-256 2^64 - 512",
         header_with_size_field("f", base256(0xFFFFFFFFFFFFFE00ull)),
         false,
         {}},
        {"size larger than the archive", header("f", 1u << 20, '0') + padded("x"), false, {}},
        {"data would run past the end", header("f", 600, '0') + std::string(512, 'x'), false, {}},
        {"padding would run past the end",
         header("f", 600, '0') + std::string(600, 'x'),
         false,
         {}},
        {"size reaching exactly the end", header("f", 1024, '0') + std::string(1024, 'x'), true,
         expect({{"f", std::string(1024, 'x')}})},
        {"bounds apply to a directory's size",
         header("d", 513, '5') + std::string(600, 'x'),
         false,
         {}},
    });
}

TEST(TarReaderTest, HeaderNamesUsePrefixAndNameFields) {
    // The path is the prefix, a slash and the name, so this one becomes "a/b/c" and both parents
    // are created.
    HeaderFields prefixed;
    prefixed.name = "c";
    prefixed.prefix = "a/b";
    prefixed.size = 3;

    // Fills the name field to its last byte and leaves no room for a NUL, so the reader has to
    // stop at the field's end and not run on into the next field.
    const std::string name100 = std::string(100, 'n');
    HeaderFields full_name;
    full_name.name = name100 + "IGNORED";  // cut to the field's 100 bytes
    full_name.size = 1;

    // Both fields are full: 77 + 1 + 77 = 155 bytes of prefix, a slash and 100 bytes of name make
    // a path of 256 bytes. The prefix has a slash inside to keep its components short enough for
    // the file system.
    HeaderFields full_both;
    full_both.prefix = std::string(77, 'p') + "/" + std::string(77, 'q');  // 155 bytes
    full_both.name = name100;
    full_both.size = 1;

    // The size is valid and the data is present, so the empty path is the reason for the refusal.
    HeaderFields empty_names;
    empty_names.size = 1;

    // The row below expects success: the reader does not compare the checksum, and the file must
    // come out as usual.
    HeaderFields bad_checksum;
    bad_checksum.name = "sum";
    bad_checksum.size = 1;
    bad_checksum.correct_checksum = false;

    // This header and the next two pin down that the magic decides nothing: a wrong one, a blank
    // one and GNU's are read with the same field layout.
    HeaderFields odd_magic;
    odd_magic.name = "magic";
    odd_magic.size = 1;
    odd_magic.magic = "NOTUSTAR";

    HeaderFields no_magic;
    no_magic.name = "v7";
    no_magic.size = 1;
    no_magic.magic = std::string(8, '\0');

    HeaderFields gnu_magic;
    gnu_magic.name = "gnu";
    gnu_magic.size = 1;
    gnu_magic.magic = "ustar  ";
    gnu_magic.prefix = "pre";  // bytes 345..499 are taken as the prefix whatever the magic

    check_rows({
        {"prefix a/b and name c", ustar_header(prefixed) + padded("abc"), true,
         expect({{"a/b/c", "abc"}})},
        {"name field of 100 bytes without NUL", ustar_header(full_name) + padded("1"), true,
         expect({{name100, "1"}})},
        {"prefix of 155 and name of 100 bytes", ustar_header(full_both) + padded("2"), true,
         expect({{full_both.prefix + "/" + name100, "2"}})},
        {"empty name and prefix", ustar_header(empty_names) + padded("x"), false, {}},
        {"wrong checksum", ustar_header(bad_checksum) + padded("s"), true, expect({{"sum", "s"}})},
        {"unknown magic", ustar_header(odd_magic) + padded("m"), true, expect({{"magic", "m"}})},
        {"no magic", ustar_header(no_magic) + padded("7"), true, expect({{"v7", "7"}})},
        {"GNU magic with a prefix", ustar_header(gnu_magic) + padded("g"), true,
         expect({{"pre/gnu", "g"}})},
        {"refused header name", entry("../x", "x"), false, {}},
    });
}

// A directory that already exists is accepted, a file in its way is not. The second version of "f"
// is shorter than the first, so a file that was not cut to zero length on opening would show the
// old tail. When "d" is a directory or "f" a file that should be a parent, creating the new file
// fails and the run ends, so "after" is not written.
TEST(TarReaderTest, ExistingEntriesOnDisk) {
    check_rows({
        {"directory entry for a directory made as a parent",
         entry("a/b.txt", "b") + directory("a/") + entry("a/c.txt", "c"), true,
         expect({{"a/b.txt", "b"}, {"a/c.txt", "c"}})},
        {"directory entry twice", directory("d") + directory("d"), true, expect({{"d", DIR}})},
        {"later file replaces an earlier one",
         entry("f", "the first and longer contents") + entry("f", "second"), true,
         expect({{"f", "second"}})},
        {"file entry onto an existing directory",
         directory("d") + entry("d", "x") + entry("after", "y"), false, expect({{"d", DIR}})},
        {"file entry below an existing file", entry("f", "x") + entry("f/g", "y"), false,
         expect({{"f", "x"}})},
    });
}

TEST(TarReaderTest, TypeFlagsOutsideTheSubsetFail) {
    // Two flags lie above 0x7F to cover platforms where char is signed.
    const char flags[] = {'1', '2', '3', '4', '6', '7', 'K',    'S',   'V',
                          'D', 'A', 'X', 'M', 'N', ' ', '\x80', '\xFF'};
    std::vector<ArchiveRow> rows;
    for (char flag : flags) {
        // The cast keeps the row name at 0 to 255; a signed '\x80' would print as -128. The tree
        // holds "before" and not "after", so the reader must stop at the odd entry and not skip
        // it.
        rows.push_back({"type flag byte " + std::to_string(static_cast<unsigned char>(flag)),
                        entry("before", "b") + entry("odd", "data", flag) + entry("after", "a"),
                        false, expect({{"before", "b"}})});
    }
    check_rows(rows);
}

TEST(TarReaderTest, GnuLongNames) {
    // The longest name that is accepted, counted in UTF-16 units. One more ASCII byte makes 511
    // units and is refused, although the conversion buffer is offered with 511.
    const std::string ascii510 = path_of_length(510, 'a');
    const std::string ascii511 = path_of_length(511, 'b');
    // 509 ASCII bytes and one two-byte character: 511 bytes, 510 units.
    const std::string mixed511 = path_of_length(509, 'c') + "\xC3\xA9";
    // Refused as a name of its full length. The row with two NULs at the end also has 512 bytes of
    // data but passes, which shows that the length is judged after trailing NULs are dropped.
    const std::string ascii512 = path_of_length(512, 'd');

    // Trailing NULs are dropped from the data, and what is left must be non-empty and free of
    // NULs; a missing terminator is fine. The name replaces that of one following entry, whose own
    // header still decides the type: "deep/dir/" becomes a directory because a '5' header follows,
    // and "d" is not created. A second long name overwrites the first. The replacement goes
    // through the same path checks as a header name, so "a/../../x" is refused.
    check_rows({
        {"long name names the next entry", long_name_entry("long/name.txt") + entry("short", "x"),
         true, expect({{"long/name.txt", "x"}})},
        {"510 ASCII bytes", long_name_entry(ascii510) + entry("short", "x"), true,
         expect({{ascii510, "x"}})},
        {"511 ASCII bytes are 511 units",
         long_name_entry(ascii511) + entry("short", "x"),
         false,
         {}},
        {"511 bytes in 510 units", long_name_entry(mixed511) + entry("short", "x"), true,
         expect({{mixed511, "x"}})},
        {"512 bytes", long_name_entry(ascii512) + entry("short", "x"), false, {}},
        {"512 bytes with trailing NULs dropped to 510",
         entry("././@LongLink", ascii510 + std::string(2, '\0'), 'L') + entry("short", "x"), true,
         expect({{ascii510, "x"}})},
        {"size 0", header("././@LongLink", 0, 'L') + entry("short", "x"), false, {}},
        {"only NULs",
         entry("././@LongLink", std::string(40, '\0'), 'L') + entry("short", "x"),
         false,
         {}},
        {"NUL inside the name",
         entry("././@LongLink", std::string("ab\0cd\0", 6), 'L') + entry("short", "x"),
         false,
         {}},
        {"unterminated name", entry("././@LongLink", "plain", 'L') + entry("short", "x"), true,
         expect({{"plain", "x"}})},
        {"later long name replaces the earlier",
         long_name_entry("first") + long_name_entry("second") + entry("short", "x"), true,
         expect({{"second", "x"}})},
        {"consumed by one entry only",
         long_name_entry("long") + entry("one", "1") + entry("two", "2"), true,
         expect({{"long", "1"}, {"two", "2"}})},
        {"names a directory", long_name_entry("deep/dir/") + directory("d/") + entry("f", "1"),
         true, expect({{"deep/dir", DIR}, {"f", "1"}})},
        {"refused long name", long_name_entry("a/../../x") + entry("short", "x"), false, {}},
        {"long name size past the end",
         header("././@LongLink", 2000, 'L') + padded("abc"),
         false,
         {}},
    });
}

TEST(TarReaderTest, PaxRecords) {
    const std::string file = entry("header-name", "x");
    const std::string ascii511 = path_of_length(511, 'b');
    // 509 letters and a two-byte character: one byte count with ascii511, but one unit less. The
    // pair shows that the limit is on units, not bytes.
    const std::string mixed511 = path_of_length(509, 'c') + "\xC3\xA9";
    // Puts the records in front of one fixed file. If they are accepted but have no effect, the
    // tree is header_named; if they are refused, the file must not appear.
    auto with_records = [&](const std::string& records) { return pax_entry(records) + file; };
    const Tree header_named = expect({{"header-name", "x"}});

    // A record's length counts its own digits, the space, the text and the newline: "6 a=b\n" is 1
    // + 1 + 3 + 1. "6 a=bc\n" has 7 bytes, so its sixth is the c and not a newline, and with 8 the
    // record leaves the data. Well-formed records without "=" or with unknown keywords are passed
    // over. A path is taken as it stands, so unlike a long name it may not end in a NUL. A size
    // must be plain decimal digits below 2^64; one that is too large is refused, not wrapped.
    check_rows({
        {"path names the entry", with_records(pax_record("path", "pax/name")), true,
         expect({{"pax/name", "x"}})},
        {"6-byte record a=b is ignored", with_records("6 a=b\n"), true, header_named},
        {"length with leading zero", with_records("08 a=bc\n"), true, header_named},
        {"record length ends one byte before its newline", with_records("6 a=bc\n"), false, {}},
        {"record length one byte past its newline", with_records("8 a=bc\n"), false, {}},
        {"record without =", with_records("10 noeqal\n"), true, header_named},
        {"empty keyword area", with_records("3 \n"), true, header_named},
        {"empty keyword", with_records("5 =v\n"), true, header_named},
        {"value may hold =", with_records(pax_record("path", "a=b")), true, expect({{"a=b", "x"}})},
        {"upper-case PATH is ignored", with_records(pax_record("PATH", "other")), true,
         header_named},
        {"other keywords are ignored",
         with_records(pax_record("mtime", "1.5") + pax_record("linkpath", "../..") +
                      pax_record("uname", "root") + pax_record("SCHILY.xattr.a", "\x01")),
         true, header_named},
        {"empty path", with_records(pax_record("path", "")), false, {}},
        {"path of 511 ASCII bytes", with_records(pax_record("path", ascii511)), false, {}},
        {"path of 511 bytes in 510 units", with_records(pax_record("path", mixed511)), true,
         expect({{mixed511, "x"}})},
        {"path of 512 bytes",
         with_records(pax_record("path", path_of_length(512, 'd'))),
         false,
         {}},
        {"path with a trailing NUL is not trimmed",
         with_records(pax_record("path", std::string("p\0", 2))),
         false,
         {}},
        {"path refused by the sanitizer", with_records(pax_record("path", "/etc/x")), false, {}},
        {"later path in the same header wins",
         with_records(pax_record("path", "one") + pax_record("path", "two")), true,
         expect({{"two", "x"}})},
        {"later path in a later header wins",
         pax_entry(pax_record("path", "one")) + with_records(pax_record("path", "two")), true,
         expect({{"two", "x"}})},
        {"empty size", with_records(pax_record("size", "")), false, {}},
        {"size with a letter", with_records(pax_record("size", "1a")), false, {}},
        {"size with a sign", with_records(pax_record("size", "+1")), false, {}},
        {"size with a space", with_records(pax_record("size", " 1")), false, {}},
        {"size 2^64", with_records(pax_record("size", "18446744073709551616")), false, {}},
        {"size far above 2^64",
         with_records(pax_record("size", "99999999999999999999999")),
         false,
         {}},
        {"NUL filler after the last record",
         with_records(pax_record("mtime", "1") + std::string(20, '\0')),
         false,
         {}},
        {"no digits", with_records(" a=b\n"), false, {}},
        {"digits run to the end", with_records("12"), false, {}},
        {"no space after the digits", with_records("6xa=b\n"), false, {}},
        {"length shorter than digits and two", with_records("2 "), false, {}},
        {"length 0", with_records("0 \n"), false, {}},
        // A zero length would make the record end before it starts, on the
        // newline of the record before it.
        {"length 0 after a record", with_records("6 a=b\n0 \n"), false, {}},
        {"length beyond the data", with_records("99 a=b\n"), false, {}},
        {"huge length", with_records("99999999999999999999999 a=b\n"), false, {}},
        {"empty pax header", pax_entry("") + file, true, header_named},
        {"pax data past the end", header("PaxHeaders/x", 4096, 'x') + padded("6 a=b\n"), false, {}},
    });
}

TEST(TarReaderTest, PaxSizeDecidesTheEntrySize) {
    // Serves as a probe: it is found only if the reader steps over exactly the blocks that the
    // size in force covers.
    const std::string next = entry("next", "n");
    // Header size 1024 with only 3 bytes wanted: the block after the first
    // data block is where the next header must be found.
    const std::string shrunk =
        pax_entry(pax_record("size", "3")) + header("f", 1024, '0') + padded("abc") + next;
    // The header says 0 but the record says 700, so two blocks of data must be skipped before the
    // next header.
    const std::string grown = pax_entry(pax_record("size", "700")) + header("f", 0, '0') +
                              padded(std::string(700, 'g')) + next;
    // The record's size sets both how much is written and how far to move on: for the directory,
    // 600 means 1024 bytes to skip. It obeys the same bounds as a header size, so 513 needs 1024
    // bytes and 600 are not enough, and 2^64 - 1 is refused although it parses. The header's own
    // size must be in range even when a record overrides it, as the row with 100000 shows. After
    // one entry the override is gone, and "g" gets its 3 bytes from its header.
    check_rows({
        {"smaller pax size", shrunk, true, expect({{"f", "abc"}, {"next", "n"}})},
        {"larger pax size", grown, true, expect({{"f", std::string(700, 'g')}, {"next", "n"}})},
        {"pax size 0", pax_entry(pax_record("size", "0")) + header("f", 5, '0') + next, true,
         expect({{"f", ""}, {"next", "n"}})},
        {"pax size on a directory",
         pax_entry(pax_record("size", "600")) + header("d", 0, '5') +
             padded(std::string(600, 'd')) + next,
         true, expect({{"d", DIR}, {"next", "n"}})},
        {"pax size larger than the archive",
         pax_entry(pax_record("size", "100000")) + header("f", 0, '0') + next,
         false,
         {}},
        {"pax size whose padding runs past the end",
         pax_entry(pax_record("size", "513")) + header("f", 0, '0') + std::string(600, 'p'),
         false,
         {}},
        {"pax size 2^64 - 1",
         pax_entry(pax_record("size", "18446744073709551615")) + header("f", 0, '0') + next,
         false,
         {}},
        {"header size out of bounds under a valid pax size",
         pax_entry(pax_record("size", "1")) + header("f", 100000, '0') + padded("x"),
         false,
         {}},
        {"pax size consumed by one entry only",
         pax_entry(pax_record("size", "2")) + header("f", 0, '0') + padded("ab") +
             entry("g", "xyz"),
         true, expect({{"f", "ab"}, {"g", "xyz"}})},
    });
}

TEST(TarReaderTest, PendingMetadataAndGlobalHeaders) {
    const std::string file = entry("header-name", "x");
    const std::string end = end_of_archive();
    HeaderFields global_fields;
    global_fields.name = "g";
    global_fields.typeflag = 'g';
    // The digit 9 is not octal. Skipping a global header still needs its size, so this one cannot
    // be passed over.
    global_fields.size_field = "9";
    const std::string malformed_global = ustar_header(global_fields);
    // A name or size still waiting for its entry when the archive ends is an error, whether the
    // end is a zero block, the last byte or a short rest. Files extracted before that stay on
    // disk. A record that sets neither, such as mtime, leaves nothing waiting. A pax path beats a
    // long name in either order, and the entry uses up both, so "plain" keeps its own name. A
    // global header is stepped over without reading its records and leaves waiting names as they
    // are, but its size must be valid and within the archive.
    check_rows({
        {"long name last before the end", file + long_name_entry("dangling") + end, false,
         expect({{"header-name", "x"}})},
        {"long name last, no end blocks", file + long_name_entry("dangling"), false,
         expect({{"header-name", "x"}})},
        {"long name last, stray bytes behind",
         long_name_entry("dangling") + std::string(100, 'z'),
         false,
         {}},
        {"pax path last", file + pax_entry(pax_record("path", "p")) + end, false,
         expect({{"header-name", "x"}})},
        {"pax size last", file + pax_entry(pax_record("size", "1")) + end, false,
         expect({{"header-name", "x"}})},
        {"pax mtime only, last", file + pax_entry(pax_record("mtime", "1")) + end, true,
         expect({{"header-name", "x"}})},
        {"pending metadata before a zero block hides an entry",
         long_name_entry("n") + end + file,
         false,
         {}},
        {"pax path and long name: pax path wins, both cleared",
         long_name_entry("from-long") + pax_entry(pax_record("path", "from-pax")) + file +
             entry("plain", "p"),
         true, expect({{"from-pax", "x"}, {"plain", "p"}})},
        {"long name after pax path: pax path still wins",
         pax_entry(pax_record("path", "from-pax")) + long_name_entry("from-long") + file, true,
         expect({{"from-pax", "x"}})},
        {"global header is skipped whatever it holds",
         pax_entry("this is not a record", 'g') + file, true, expect({{"header-name", "x"}})},
        {"global path is not applied", pax_entry(pax_record("path", "global"), 'g') + file, true,
         expect({{"header-name", "x"}})},
        {"global header keeps pending metadata",
         pax_entry(pax_record("path", "kept")) + pax_entry("junk", 'g') + file, true,
         expect({{"kept", "x"}})},
        {"global header last leaves nothing pending", file + pax_entry("junk", 'g') + end, true,
         expect({{"header-name", "x"}})},
        {"global header past the end", header("g", 5000, 'g') + padded("junk"), false, {}},
        {"global header size malformed", malformed_global + file, false, {}},
    });
}

// Output paths count root, "\" and the relative path; 1023 units fit the
// 1024-unit buffer with its terminator.
TEST(TarReaderTest, OutputPathLimit) {
    ScratchDir scratch;
    // The longest relative name that is allowed, so in both rounds the total length is what
    // decides.
    const std::string name = path_of_length(510, 'o');
    for (size_t extra : {0, 1}) {
        SCOPED_TRACE(extra == 0 ? "1023 units" : "1024 units");
        // Pad the root so that root + "\" + name is 1023 + extra units.
        fs::path root = scratch.path() / (extra == 0 ? "fit" : "over");
        // The 1 is for the separator: with a name of 510 this is 512 for the root that fits and
        // 513 for the one that does not.
        const size_t want_root = 1023 + extra - 1 - name.size();
        // Leaves room for at least a slash and one letter. Otherwise the subtraction in the loop
        // could reach 0 or wrap around. Counting bytes as units is right here as long as the
        // scratch path is ASCII.
        ASSERT_LT(root.string().size() + 2, want_root);
        while (root.string().size() < want_root) {
            // Each step adds "/" and a component; never leave room for "/" alone.
            const size_t left = want_root - root.string().size() - 1;
            // Above 200 it adds 100 letters, at or below 200 it adds all that is left. With 201
            // left, the step uses 100 letters, the next slash takes one more, and 100 remain for
            // the last component, so the rest cannot shrink to nothing.
            root /= std::string(left > 200 ? 100 : left, 'r');
        }
        // A root that is off by one would turn the accepted round into the refused one or the
        // other way round, so the length is confirmed before use.
        ASSERT_EQ(root.string().size(), want_root);
        fs::create_directories(root);
        const bool ok = extract(long_name_entry(name) + entry("short", "x"), root);
        EXPECT_EQ(ok, extra == 0);
        // When the path is too long the root stays empty. The name has several directories in it,
        // so the length must be checked before any parent is created.
        EXPECT_EQ(snapshot_tree(root), extra == 0 ? expect({{name, "x"}}) : Tree{});
    }
}

struct ParentRow {
    const char* name;
    std::u16string relative;  // appended to the root and "/"
    // Relative to the root and written with "/", as in a snapshot, whichever separators the input
    // uses.
    std::vector<std::string> created;
};

// Every ancestor of the last component is created, except a component that
// ends in ':' (a drive designator): its children then cannot be created
// either, since the attempt fails without it.
TEST(TarReaderTest, CreateParentDirectoriesMakesEveryAncestor) {
    // The part behind the last separator is not created, so "a/b/" makes both a and b while "a/b"
    // would make just a. A run of separators does not add a directory. The colon matters only
    // directly before a separator: "a:b" is an ordinary name, but in "a/b:/c/d" the component "b:"
    // is skipped and the attempt on c then fails for lack of a parent.
    const ParentRow rows[] = {
        {"slashes", u"a/b/c", {"a", "a/b"}},
        {"backslashes", u"a\\b\\c", {"a", "a/b"}},
        {"mixed separators", u"a/b\\c/d", {"a", "a/b", "a/b/c"}},
        {"separator run", u"a//b", {"a"}},
        {"trailing separator", u"a/b/", {"a", "a/b"}},
        {"single component", u"a", {}},
        {"drive designator", u"C:/x/y", {}},
        {"drive designator with backslash", u"C:\\x\\y", {}},
        {"colon inside a name", u"a:b/c", {"a:b"}},
        {"colon before a later separator", u"a/b:/c/d", {"a"}},
    };
    for (const ParentRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir root;
        // A string of its own, because the function takes a pointer to writable text.
        std::u16string path = wide_path(root.path()) + u"/" + row.relative;
        const std::u16string before = path;
        create_parent_directories(path.data());
        // Whatever the function does to the buffer while it works, the caller must get the path
        // back unchanged, as it is needed afterwards to open the file.
        EXPECT_EQ(path, before);
        Tree want;
        for (const std::string& dir : row.created) want[dir] = "dir";
        // Compares the whole tree, so the last component or a skipped designator showing up as a
        // directory fails the row as well.
        EXPECT_EQ(snapshot_tree(root.path()), want);
    }
}

}  // namespace
