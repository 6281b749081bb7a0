// The walk on its own, without a disk: what it yields for each entry (type,
// chosen name, sanitized path, where the data lies and how long it is), and
// that it stays at the end or at a refusal once it has reached one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/tar_reader.h"
#include "tests/archive/tar_fixture.h"

namespace {

using namespace tar_test;

// One entry as the walk reported it, with the name copied out by its length, so that a whole walk
// can be compared with a list of literals.
struct Yielded {
    uint64_t header_offset;
    uint64_t data_offset;
    uint64_t size;
    char typeflag;
    std::string name;
    std::u16string path;
    bool operator==(const Yielded& other) const {
        return header_offset == other.header_offset && data_offset == other.data_offset &&
               size == other.size && typeflag == other.typeflag && name == other.name &&
               path == other.path;
    }
};

// Lets a failed comparison print readable entries. The type is shown as a number, 48 for '0', and
// the path only by its length, because a UTF-16 string does not go into a narrow stream.
std::ostream& operator<<(std::ostream& out, const Yielded& y) {
    return out << "{header " << y.header_offset << ", data " << y.data_offset << ", size " << y.size
               << ", type " << int{y.typeflag} << ", name \"" << y.name << "\", " << y.path.size()
               << " path units}";
}

struct Walked {
    std::vector<Yielded> entries;
    TarStep last;
    TarWalk walk;
    TarEntry entry;  // as the last call left it
};

// Collects entries until the walk gives another step, which stays in last. The walk keeps a
// pointer to the archive's bytes, so the archive must outlive the result if tar_walk_next is
// called on it again, as StaysAtTheEndOrTheRefusal does.
Walked walk_all(const std::string& archive) {
    Walked walked{};
    tar_walk_start(&walked.walk, reinterpret_cast<const uint8_t*>(archive.data()), archive.size());
    while ((walked.last = tar_walk_next(&walked.walk, &walked.entry)) == TAR_STEP_ENTRY) {
        const TarEntry& e = walked.entry;
        walked.entries.push_back(
            {e.header_offset, e.data_offset, e.size, static_cast<char>(e.typeflag),
             std::string(reinterpret_cast<const char*>(e.name), e.name_length), e.path});
    }
    return walked;
}

TEST(TarWalkTest, YieldsEachEntryWithItsNamePathAndData) {
    HeaderFields sized;
    sized.name = "header-name.bin";
    const std::string archive = directory("d/") + entry("d/a.txt", "hello") +
                                long_name_entry("d/long-" + std::string(120, 'n')) +
                                entry("short", "xy") + pax_entry(pax_record("size", "700")) +
                                ustar_header(sized) + padded(std::string(700, 's')) +
                                end_of_archive();
    const Walked walked = walk_all(archive);
    // Headers and data take whole 512-byte blocks, and metadata yields no entry but moves the
    // offsets. The data of d/a.txt fills 1024 to 1536, the long name's header and data run to
    // 2560, where the header of "short" starts. Its data ends at 3584, the pax header and record
    // end at 4608, and the last header lies there. The long name replaces "short" for that one
    // entry, while 700 comes from the pax record.
    const std::vector<Yielded> want = {
        {0, 512, 0, '5', "d/", u"d"},
        {512, 1024, 5, '0', "d/a.txt", u"d\\a.txt"},
        {2560, 3072, 2, '0', "d/long-" + std::string(120, 'n'),
         u"d\\long-" + std::u16string(120, u'n')},
        {4608, 5120, 700, '0', "header-name.bin", u"header-name.bin"},
    };
    EXPECT_EQ(walked.entries, want);
    EXPECT_EQ(walked.last, TAR_STEP_END);
    EXPECT_EQ(walked.walk.verdict, TAR_ACCEPTED);
}

TEST(TarWalkTest, StaysAtTheEndOrTheRefusal) {
    const struct {
        const char* situation;
        std::string archive;
        TarStep step;
        TarVerdict verdict;
        // Entries yielded before the walk stops; the refused entry is not among them. The last row
        // stops at the end of the archive, where a long name that no entry has used turns the end
        // into a refusal.
        size_t entries_before;
    } rows[] = {
        {"an empty archive", "", TAR_STEP_END, TAR_ACCEPTED, 0},
        {"one entry and the end", entry("a", "a") + end_of_archive(), TAR_STEP_END, TAR_ACCEPTED,
         1},
        {"a link after one entry", entry("a", "a") + entry("b", "", '2') + end_of_archive(),
         TAR_STEP_REFUSED, TAR_UNSUPPORTED_TYPE, 1},
        {"a long name left pending", entry("a", "a") + long_name_entry("b") + end_of_archive(),
         TAR_STEP_REFUSED, TAR_METADATA_PENDING, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.situation);
        Walked walked = walk_all(row.archive);
        EXPECT_EQ(walked.entries.size(), row.entries_before);
        EXPECT_EQ(walked.last, row.step);
        // Two more calls on the finished walk must repeat the step and leave the verdict alone, so
        // a caller that asks once too often gets no new entry.
        for (int again = 0; again < 2; ++again) {
            EXPECT_EQ(tar_walk_next(&walked.walk, &walked.entry), row.step);
            EXPECT_EQ(walked.walk.verdict, row.verdict);
        }
    }
}

TEST(TarWalkTest, ARefusedNameLeavesTheEntryAndTheSanitizersReason) {
    const std::string archive =
        entry("ok.txt", "a") + pax_entry(pax_record("path", "x/../../up.txt")) +
        entry("header-name", "b") + entry("never-read", "c") + end_of_archive();
    const Walked walked = walk_all(archive);
    ASSERT_EQ(walked.entries.size(), 1u);
    EXPECT_EQ(walked.last, TAR_STEP_REFUSED);
    EXPECT_EQ(walked.walk.verdict, TAR_NAME_REFUSED);
    EXPECT_EQ(walked.walk.path_verdict, PATH_DOT_DOT);
    // The first entry takes 0 to 1024 and the pax header with its record 1024 to 2048, so the
    // refusal points at the header the path applies to and not at the pax header before it.
    EXPECT_EQ(walked.walk.refusal_offset, 2048u);
    EXPECT_EQ(walked.entry.header_offset, 2048u);
    // The record still holds the raw name that was refused, taken from the pax path and not from
    // the header's "header-name".
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(walked.entry.name), walked.entry.name_length),
        "x/../../up.txt");
}

// A size field refused before any header has set where the next one starts.
// The record is poisoned first, as the stack may leave it, so that a field
// the start did not set shows.
TEST(TarWalkTest, ARefusedSizeFieldLeavesEveryFieldKnown) {
    HeaderFields bad_size;
    bad_size.name = "bad";
    // Size fields are octal, so the digit 9 cannot be read as a size.
    bad_size.size_field = "9";
    const struct {
        const char* situation;
        std::string archive;
        // 1024 in the second row: one header block and one block for the single byte of "a".
        uint64_t at;  // the refused header
    } rows[] = {
        {"in the first header", ustar_header(bad_size) + end_of_archive(), 0},
        {"after one entry", entry("a", "a") + ustar_header(bad_size) + end_of_archive(), 1024},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.situation);
        TarWalk walk;
        std::memset(&walk, 0xAB, sizeof walk);
        const auto* data = reinterpret_cast<const uint8_t*>(row.archive.data());
        tar_walk_start(&walk, data, row.archive.size());
        TarEntry entry{};
        TarStep step;
        while ((step = tar_walk_next(&walk, &entry)) == TAR_STEP_ENTRY) {
        }
        EXPECT_EQ(step, TAR_STEP_REFUSED);
        EXPECT_EQ(walk.data, data);
        EXPECT_EQ(walk.size, row.archive.size());
        EXPECT_EQ(walk.verdict, TAR_BAD_SIZE_FIELD);
        EXPECT_EQ(walk.refusal_offset, row.at);
        EXPECT_EQ(walk.header_offset, row.at);
        // No size means no known end of the entry, so the next offset stays on the refused header
        // itself.
        EXPECT_EQ(walk.next_offset, row.at);
        EXPECT_EQ(walk.pax_path_length, 0u);
        EXPECT_EQ(walk.long_name_length, 0u);
        EXPECT_EQ(walk.pax_size, 0u);
        EXPECT_FALSE(walk.has_pax_size);
        EXPECT_EQ(walk.path_verdict, PATH_ACCEPTED);
    }
}

}  // namespace
