// The read-only walk of `inspect` against the tar reader it shadows: for
// hand-made archives at the corners of the format, and for many damaged
// variants of one archive, list_tar must give extract_tar's verdict, and its
// entries must be the tree extract_tar writes.
#include "tools/quillmarsh-pack/tar_listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/archive/tar_fixture.h"
#include "tests/tools/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using tar_test::directory;
using tar_test::end_of_archive;
using tar_test::entry;
using tar_test::HeaderFields;
using tar_test::long_name_entry;
using tar_test::padded;
using tar_test::pax_entry;
using tar_test::pax_record;
using tar_test::ScratchDir;
using tar_test::ustar_header;

// The verdict is read from the listing's accepted and reason fields, which the tests below compare
// with the reader's result.
TarListing list(const std::string& archive) {
    TarListing listing;
    list_tar(reinterpret_cast<const uint8_t*>(archive.data()), archive.size(), &listing);
    return listing;
}

// Turns the listing into the form that can be compared with a directory on disk. Only type flag
// '5' counts as a directory; refused entries are passed on too, marked as such, rather than
// dropped here.
tool_test::SizedTree listed_tree(const TarListing& listing) {
    std::vector<tool_test::InspectEntry> entries;
    for (const TarListingEntry& e : listing.entries) {
        entries.push_back({e.header_offset, e.typeflag == '5' ? "dir" : "file", e.size,
                           !e.path_accepted, e.path});
    }
    return tool_test::listed_tree(entries);
}

// True when writing the listed entries in order must fail on disk although
// the archive is sound: a path under an earlier file, or a file where an
// earlier entry made a directory.
bool clashes_on_disk(const TarListing& listing) {
    // What the entries so far would have left on disk, parent directories included. A file named
    // twice is no clash, as only the opposite set is looked up for the entry's own path.
    std::set<std::string> files;
    std::set<std::string> directories;
    for (const TarListingEntry& e : listing.entries) {
        // Nothing after a refused path is written, so later entries cannot clash.
        if (!e.path_accepted) break;
        // Visits the parents from the top: for "a/b/c.txt", first "a" and then "a/b". A parent
        // already written as a file is a clash; otherwise it counts as a directory from here on,
        // even without an entry of its own.
        for (size_t slash = e.path.find('/'); slash != std::string::npos;
             slash = e.path.find('/', slash + 1)) {
            if (files.count(e.path.substr(0, slash)) != 0) return true;
            directories.insert(e.path.substr(0, slash));
        }
        if (e.typeflag == '5') {
            // A directory entry on top of an earlier file fails as well.
            if (files.count(e.path) != 0) return true;
            directories.insert(e.path);
        } else {
            if (directories.count(e.path) != 0) return true;
            files.insert(e.path);
        }
    }
    return false;
}

// Only the header block, without data, so that a row can claim a size that differs from what
// follows. A size_field that is not empty supplies the raw field, for sizes that octal digits
// cannot show.
std::string header(const std::string& name, uint64_t size, char typeflag,
                   const std::string& prefix = "", const std::string& size_field = "") {
    HeaderFields fields;
    fields.name = name;
    fields.size = size;
    fields.typeflag = typeflag;
    fields.prefix = prefix;
    fields.size_field = size_field;
    return ustar_header(fields);
}

// One archive with the outcome expected of both the walk and the reader. For a rejected row, paths
// still lists the entries accepted before the failure, since those are already on disk when the
// reader stops.
struct Row {
    const char* name;
    std::string archive;
    bool accepted;
    std::vector<std::string> paths;  // the accepted paths listed, in order
    const char* reason_part;         // rejected rows: where and why, as the walk words it
};

TEST(TarListingTest, AgreesWithTheReaderAtTheCornersOfTheFormat) {
    // Twelve bytes, the width of the size field: the marker 0x80, ten zero bytes and the value 5,
    // matching the data "12345" in its row. The explicit lengths keep the zero bytes in the
    // string.
    const std::string base256_size = std::string("\x80", 1) + std::string(10, '\0') + "\x05";
    // The offsets in the reasons follow from 512-byte blocks. A small entry takes a header and one
    // data block, so the header after it is at 1024; a pax entry takes the same. In the last row
    // pax entry, file and end blocks make 1024 + 1024 + 1024 = 3072 bytes, less than the 5000
    // claimed. The padding row ends at 512 + 5 = 517, short of a full data block.
    const Row rows[] = {
        {"empty buffer", "", true, {}, ""},
        {"511 bytes", std::string(511, 'x'), true, {}, ""},
        {"pax path wins over a long name, both consumed",
         long_name_entry("long/one.txt") + pax_entry(pax_record("path", "pax/two.txt")) +
             entry("header.txt", "x") + entry("next.txt", "y") + end_of_archive(),
         true,
         {"pax/two.txt", "next.txt"},
         ""},
        {"'g' between 'x' and its entry leaves the pending path",
         pax_entry(pax_record("path", "kept.txt")) +
             pax_entry(pax_record("path", "global.txt"), 'g') + entry("header.txt", "x") +
             end_of_archive(),
         true,
         {"kept.txt"},
         ""},
        {"pax size beyond the header's size moves the next header",
         pax_entry(pax_record("size", "600")) + header("a.bin", 0, '0') +
             padded(std::string(600, 'a')) + entry("b.txt", "b") + end_of_archive(),
         true,
         {"a.bin", "b.txt"},
         ""},
        {"pax size smaller than the header's size",
         pax_entry(pax_record("size", "3")) + entry("a.txt", "abcdef") + end_of_archive(),
         true,
         {"a.txt"},
         ""},
        {"entries after one zero block are not read",
         entry("a.txt", "a") + std::string(512, '\0') + entry("b.txt", "b"),
         true,
         {"a.txt"},
         ""},
        {"stray bytes after the last entry",
         entry("a.txt", "a") + std::string(100, 'z'),
         true,
         {"a.txt"},
         ""},
        {"the same file twice",
         entry("a.txt", "1") + entry("a.txt", "22") + end_of_archive(),
         true,
         {"a.txt", "a.txt"},
         ""},
        {"only an mtime record pending at the end",
         entry("a.txt", "a") + pax_entry(pax_record("mtime", "1")) + end_of_archive(),
         true,
         {"a.txt"},
         ""},
        {"prefix and name",
         header("c.txt", 0, '0', "a/b") + end_of_archive(),
         true,
         {"a/b/c.txt"},
         ""},
        {"name field of 100 bytes with no NUL",
         header(std::string(100, 'n'), 0, '0') + end_of_archive(),
         true,
         {std::string(100, 'n')},
         ""},
        {"NUL type flag with a trailing slash is a file",
         header("d/", 0, '\0') + end_of_archive(),
         true,
         {"d"},
         ""},
        {"directory whose data is skipped",
         header("d", 600, '5') + padded(std::string(600, 'd')) + entry("d/f.txt", "f") +
             end_of_archive(),
         true,
         {"d", "d/f.txt"},
         ""},
        {"base-256 size",
         header("a.txt", 0, '0', "", base256_size) + padded("12345") + end_of_archive(),
         true,
         {"a.txt"},
         ""},
        {"symbolic link after a file",
         entry("a.txt", "a") + entry("b", "", '2') + end_of_archive(),
         false,
         {"a.txt"},
         "header at 1024: unsupported type flag '2'"},
        {"name climbing out",
         entry("a.txt", "a") + entry("a/../../b", "b") + end_of_archive(),
         false,
         {"a.txt"},
         "header at 1024: name \"a/../../b\" refused by the path sanitizer"},
        {"long name of 512 bytes",
         long_name_entry(std::string(512, 'l')) + entry("x", "x"),
         false,
         {},
         "header at 0: GNU long name of 512 bytes (limit 511)"},
        {"pax record without its newline",
         pax_entry("9 path=a ") + entry("a.txt", "a") + end_of_archive(),
         false,
         {},
         "pax header at 0: pax record at 0: does not end with a newline"},
        {"pax path pending at the end",
         entry("a.txt", "a") + pax_entry(pax_record("path", "b.txt")) + end_of_archive(),
         false,
         {"a.txt"},
         "end of archive with pending metadata (pax path)"},
        {"negative base-256 size",
         header("a.txt", 0, '0', "", std::string("\xFF", 1) + std::string(11, '\xFF')) +
             end_of_archive(),
         false,
         {},
         "header at 0: size field"},
        {"last entry's padding runs past the end",
         header("a.txt", 5, '0') + "12345",
         false,
         {},
         "header at 0: size 5: data at offset 512, padded to 512, runs past the end of the archive "
         "(517 bytes)"},
        {"pax size of 2^64",
         pax_entry(pax_record("size", "18446744073709551616")) + entry("a.txt", "a") +
             end_of_archive(),
         false,
         {},
         "pax header at 0: pax record at 0: pax size value 18446744073709551616 exceeds 2^64 - 1"},
        {"pax size of 2^64 - 1",
         pax_entry(pax_record("size", "18446744073709551615")) + entry("a.txt", "a") +
             end_of_archive(),
         false,
         {},
         "header at 1024: pax size 18446744073709551615 is too large"},
        {"pax size past the end",
         pax_entry(pax_record("size", "5000")) + entry("a.txt", "a") + end_of_archive(),
         false,
         {},
         "header at 1024: pax size 5000 is larger than the archive (3072 bytes)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TarListing listing = list(row.archive);
        EXPECT_EQ(listing.accepted, row.accepted) << listing.reason;
        if (row.accepted) {
            EXPECT_EQ(listing.reason, "");
        } else {
            // Only a part is looked for, so a row need not repeat the full wording of the reason.
            EXPECT_NE(listing.reason.find(row.reason_part), std::string::npos) << listing.reason;
        }
        std::vector<std::string> paths;
        for (const TarListingEntry& e : listing.entries) {
            // The listing may also hold the entry whose name was refused; it is no part of the
            // expected paths.
            if (e.path_accepted) paths.push_back(e.path);
        }
        EXPECT_EQ(paths, row.paths);

        // A fresh directory for each row, so that no file of an earlier row reaches the
        // comparison. The trees are compared for rejected rows too: what the reader wrote before
        // it stopped must be what the walk listed.
        ScratchDir root;
        EXPECT_EQ(tar_test::extract(row.archive, root.path()), row.accepted);
        EXPECT_EQ(listed_tree(listing), tool_test::sized_tree(root.path()));
    }
}

// Damaged variants of one archive that uses every header kind: one to three
// bytes of its headers and pax records replaced. Whatever the damage, the
// walk and the reader must end alike.
TEST(TarListingTest, AgreesWithTheReaderOnDamagedArchives) {
    // The header of sized.bin says 0 and only the pax record before it says 700, so damage to that
    // record can make the walk take the 's' bytes for a header.
    const std::string archive =
        pax_entry(pax_record("path", "dir/pax-named.txt") + pax_record("mtime", "1.5")) +
        entry("ignored-name.txt", "pax") + long_name_entry("dir/" + std::string(150, 'L')) +
        entry("short", "long") + pax_entry(pax_record("comment", "x"), 'g') + directory("sub") +
        pax_entry(pax_record("size", "700")) + header("sized.bin", 0, '0') +
        padded(std::string(700, 's')) + entry("sub/plain.txt", "plain") + end_of_archive();
    // The undamaged archive has to pass, or the variants would all be rejected for a reason other
    // than their damage.
    ASSERT_TRUE(list(archive).accepted);

    // Header blocks and the pax records: where damage changes the walk.
    std::vector<size_t> targets;
    for (size_t block = 0; block + 512 <= archive.size(); block += 512) {
        // In a ustar header the type flag is at offset 156 and the magic at 257. Testing both
        // passes over data blocks and the zero blocks at the end.
        const char flag = archive[block + 156];
        const bool is_header =
            flag == '0' || flag == '5' || flag == 'x' || flag == 'g' || flag == 'L';
        if (!is_header || archive.compare(block + 257, 5, "ustar") != 0) continue;
        // The first bytes of the name, then the first, middle and last bytes of the size field
        // (124 to 135), the type flag, and the first byte of the prefix.
        for (size_t at : {size_t{0}, size_t{1}, size_t{2}, size_t{124}, size_t{129}, size_t{134},
                          size_t{135}, size_t{156}, size_t{345}}) {
            targets.push_back(block + at);
        }
        if (flag == 'x' || flag == 'L') {
            // The start of the data block, where the records or the long name lie. For "12
            // size=700" and its newline, 24 bytes cover the 12 of the record and as many after it.
            for (size_t at = 512; at < 512 + 24; ++at) targets.push_back(block + at);
        }
    }
    // Bytes that mean something to a tar parser: field ends, octal digits and a 9 that is none,
    // type flags, path and record separators, and the high-bit bytes that turn a size field into
    // base-256.
    const char values[] = {'\0', ' ', '0', '7', '9',  '5', 'x',    'g',
                           'L',  '2', '/', '.', '\n', '=', '\x80', '\xFF'};
    // The seed is fixed and the standard defines this generator's sequence, so a variant number in
    // a failure stands for the same damage on the next run. Changing the archive, the targets or
    // the values changes the variants.
    std::mt19937 generator(20261213);
    int disagreements = 0;
    for (int variant = 0; variant < 300; ++variant) {
        std::string damaged = archive;
        const int changes = 1 + static_cast<int>(generator() % 3);
        std::string description;
        for (int i = 0; i < changes; ++i) {
            // The same place may be drawn twice, and the value may equal the byte already there,
            // so a variant can carry fewer real changes than it was dealt, or none.
            const size_t at = targets[generator() % targets.size()];
            const char value = values[generator() % sizeof values];
            damaged[at] = value;
            // The cast makes '\xFF' read as 255 even where char is signed.
            description += " [" + std::to_string(at) + "]=" + std::to_string(uint8_t(value));
        }
        SCOPED_TRACE("variant " + std::to_string(variant) + ":" + description);
        const TarListing listing = list(damaged);
        ScratchDir root;
        const bool extracted = tar_test::extract(damaged, root.path());
        // The one difference allowed: the walk never touches the disk, so it can accept an archive
        // whose entries cannot all be written. It is excused only when the listing itself shows
        // such a clash, and only in this direction; a reader that accepts what the walk rejects
        // still fails. The trees are skipped too, as the reader stopped part way.
        if (listing.accepted && !extracted && clashes_on_disk(listing)) continue;
        EXPECT_EQ(listing.accepted, extracted) << listing.reason;
        EXPECT_EQ(listed_tree(listing), tool_test::sized_tree(root.path()));
        // Counts differing verdicts only; a difference between the trees is reported by the
        // expectation above. The loop goes on after a failure, so one run shows all variants that
        // disagree.
        if (listing.accepted != extracted) ++disagreements;
    }
    EXPECT_EQ(disagreements, 0);
}

}  // namespace
