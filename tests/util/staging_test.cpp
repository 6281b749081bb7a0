// The staging directory's name choice and the tree removal, run against the
// recording platform: every platform call is checked in order.
#include "util/staging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/platform/recording_platform.h"

namespace {

using recording::calls;
using recording::calls_of;
using recording::narrow;
using recording::script;

// Filler for the two global path buffers. Being non-zero, it exposes a missing terminator: a path
// written without its closing zero would be read on into 0xBEEF units and fail the comparison.
constexpr char16_t POISON = 0xBEEF;
// What each attempt adds to the seed, modulo 2^64.
constexpr uint64_t GOLDEN_STEP = 0x9E3779B97F4A7C15;

// Puts no separator between its parts, so temp must already end in one. The seed is written in
// plain decimal without padding: seed 0 gives the single digit "0".
std::string name_for(const std::string& temp, uint64_t seed) {
    return temp + narrow(STAGING_NAME_PREFIX) + std::to_string(seed);
}

// The record expected for one creation attempt. The 92 bytes are the whole descriptor: a 20-byte
// header, an 8-byte ACL header and three entries of 20, 24 and 20 bytes. Adding or removing an
// entry changes this text and with it the expectations of several tests.
std::string created(const std::string& path, bool result) {
    return "create_directory(\"" + path + "\", security descriptor of 92 bytes) -> " +
           (result ? "true" : "false");
}

// The lookup of GetTempPath2W when KERNEL32 does not export it.
const std::vector<std::string> NO_TEMP_PATH2 = {
    R"(module_handle("kernel32.dll") -> module#kernel32)",
    R"(function_address(module#kernel32, "GetTempPath2W") -> 0)",
};

// Puts the failed export lookup in front of the given records. It fits tests that script no
// temp_path2, because every such run starts with those two calls.
std::vector<std::string> after_lookup(const std::vector<std::string>& rest) {
    std::vector<std::string> all = NO_TEMP_PATH2;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// gtest runs SetUp once per test, but most tests here walk a table of rows, so they call SetUp
// again at the top of each row. TearDown runs once, after the last row.
class StagingTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // The reset comes first, because the directory and the script values set below must
        // survive it.
        recording::reset();
        // The buffers are globals that outlive a row. Without the refill, a path left by the
        // previous row could satisfy a check although the code under test wrote nothing.
        for (char16_t& unit : temp_dir) unit = POISON;
        for (char16_t& unit : staging_dir) unit = POISON;
        recording::add_directory(u"C:\\T");
        script().temp_path = u"C:\\T\\";
    }
    void TearDown() override {
        // Both counts are read before the reset below, while they still describe what the test
        // did.
        EXPECT_EQ(recording::live_heap_blocks(), 0);
        EXPECT_EQ(recording::open_handles(), 0);
        recording::reset();
    }
};

// ---- create_staging_directory ---------------------------------------------

struct SeedRow {
    const char* name;
    uint64_t counter;
    // Only 32 bits wide, so it has to be widened to 64 bits before it is shifted into the upper
    // half; the row with the top bit set checks this.
    uint32_t process_id;
    uint64_t tick_count;
    uint64_t seed;  // tick XOR (process << 32) XOR counter, worked out by hand
};

// In the first row, 4 XOR (2 << 32) XOR 1 is 8589934592 + 5 = 8589934597. In the row with
// cancelling halves, 0xFEDCBA98 XOR 0xFFFFFFFF is 0x01234567, which the counter's upper half turns
// to zero, while the lower halves combine to 0xFFFFFFFF.
TEST_F(StagingTest, SeedMixesCounterProcessAndTicksInThatOrder) {
    const SeedRow rows[] = {
        {"small values", 1, 2, 4, 8589934597u},
        {"process fills the upper half", 0, 1, 0, 4294967296u},
        {"process top bit stays in 64 bits", 0, 0x80000000u, 0, 9223372036854775808u},
        {"upper halves cancel", 0x0123456789ABCDEF, 0xFFFFFFFF, 0xFEDCBA9876543210, 4294967295u},
        {"seed 0 gives the single digit zero", 5, 0, 5, 0},
        {"largest seed", 0xFFFFFFFFFFFFFFFF, 0, 0, 18446744073709551615u},
    };
    for (const SeedRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Repeated for each row, so that the call record starts empty and the directory made for
        // the previous row is gone.
        SetUp();
        script().performance_counter = row.counter;
        script().process_id = row.process_id;
        script().tick_count = row.tick_count;

        EXPECT_EQ(create_staging_directory(), STAGING_CREATED);
        const std::string path = name_for("C:\\T\\", row.seed);
        // Comparing the complete record also proves what is absent: no second attempt, and no
        // last_error after a success. The 5 is the length of "C:\T\" without its terminating zero.
        EXPECT_EQ(calls(), after_lookup({
                               "temp_path(260) -> 5",
                               "performance_counter() -> " + std::to_string(row.counter),
                               "process_id() -> " + std::to_string(row.process_id),
                               "tick_count() -> " + std::to_string(row.tick_count),
                               created(path, true),
                           }));
        EXPECT_EQ(narrow(staging_dir), path);
        // The temporary directory is kept as the platform gave it, with its closing separator.
        EXPECT_EQ(narrow(temp_dir), "C:\\T\\");
        EXPECT_TRUE(recording::exists(recording::widen(path)));
    }
}

// One answer of the temporary path call and the result it must lead to.
struct TempPathRow {
    const char* name;
    std::u16string temp_path;
    // Makes the call itself fail, so that the refusal can't be put down to the length of
    // temp_path.
    bool temp_path_fails;
    StagingResult result;
};

std::u16string temp_path_of_length(size_t length) {
    // "C:\" + letters + "\": a directory directly under the drive.
    return u"C:\\" + std::u16string(length - 4, u'a') + u"\\";
}

// The rows stand on both sides of two limits. 195 and 196 units straddle the accepted length; 259
// units plus the terminating zero just fill the 260-unit buffer, while 300 do not fit. The drive
// root is a short path that must still be accepted.
TEST_F(StagingTest, TemporaryDirectoryMustHaveOneTo195Units) {
    const TempPathRow rows[] = {
        {"195 units", temp_path_of_length(195), false, STAGING_CREATED},
        {"196 units", temp_path_of_length(196), false, STAGING_NO_TEMP_DIR},
        {"259 units, still fits the buffer", temp_path_of_length(259), false, STAGING_NO_TEMP_DIR},
        {"too long for the buffer", temp_path_of_length(300), false, STAGING_NO_TEMP_DIR},
        {"the drive root", u"C:\\", false, STAGING_CREATED},
        {"GetTempPathW fails", u"C:\\T\\", true, STAGING_NO_TEMP_DIR},
    };
    for (const TempPathRow& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        script().temp_path = row.temp_path;
        // The second argument says which call of that name fails, counted from 1, and the third is
        // the error code it leaves behind.
        if (row.temp_path_fails) recording::fail_call("temp_path", 1, 1);
        // The directory exists in every row, so a refusal can come only from the answer's length
        // or the scripted failure.
        recording::add_directory(row.temp_path);

        EXPECT_EQ(create_staging_directory(), row.result);
        const std::vector<std::string> creations = calls_of({"create_directory"});
        if (row.result == STAGING_CREATED) {
            // No counter, process id or tick count is scripted here, and the values left by the
            // reset mix to seed 0.
            const std::string path = name_for(narrow(row.temp_path), 0);
            EXPECT_EQ(creations, std::vector<std::string>{created(path, true)});
            EXPECT_EQ(narrow(staging_dir), path);
        } else {
            // Refused before the uniqueness inputs are even read.
            EXPECT_EQ(calls().size(), NO_TEMP_PATH2.size() + 1);
            EXPECT_TRUE(creations.empty());
        }
    }
}

TEST_F(StagingTest, TooSmallBufferAnswerIsRefused) {
    // GetTempPathW answers the size it would need when the buffer is short.
    script().temp_path_result = 261;
    // Only the returned count is scripted. The path itself is still the short one from SetUp, so
    // the refusal has to come from the count being larger than the 260 units offered.
    EXPECT_EQ(create_staging_directory(), STAGING_NO_TEMP_DIR);
    EXPECT_EQ(calls(), after_lookup({"temp_path(260) -> 261"}));
}

// One state of the GetTempPath2W export, with the calls and the result that must follow from it.
struct TempPath2Row {
    const char* name;
    // Runs after SetUp, since the reset would wipe what it scripts. It is a std::function because
    // one row's lambda captures the expected path.
    std::function<void()> arrange;
    std::vector<std::string> lookup;  // every call up to the uniqueness inputs
    StagingResult result;
    std::string staging_parent;  // where the directory was made, if it was
};

// The older call is a fallback for a missing export only. Once GetTempPath2W has been found, its
// answer is final: a failure or an overlong path ends in STAGING_NO_TEMP_DIR with no temp_path
// call. The expected 22 is the length of "C:\Windows\SystemTemp\" with its closing separator.
TEST_F(StagingTest, GetTempPath2WIsUsedWhereKernel32ExportsIt) {
    const std::string system_temp = "C:\\Windows\\SystemTemp\\";
    const TempPath2Row rows[] = {
        {"exported: its answer is used and GetTempPathW is not asked",
         [&] { script().temp_path2 = recording::widen(system_temp); },
         {R"(module_handle("kernel32.dll") -> module#kernel32)",
          R"(function_address(module#kernel32, "GetTempPath2W") -> GetTempPath2W)",
          "temp_path2(GetTempPath2W, 260) -> 22"},
         STAGING_CREATED,
         system_temp},
        {"not exported: GetTempPathW", [] {}, after_lookup({"temp_path(260) -> 5"}),
         STAGING_CREATED, "C:\\T\\"},
        {"no module handle: GetTempPathW without a lookup",
         [] { recording::fail_call("module_handle", 1, 126); },
         {R"(module_handle("kernel32.dll") -> 0)", "temp_path(260) -> 5"},
         STAGING_CREATED,
         "C:\\T\\"},
        {"exported but over 195 units: refused, no second opinion",
         [] { script().temp_path2 = temp_path_of_length(196); },
         {R"(module_handle("kernel32.dll") -> module#kernel32)",
          R"(function_address(module#kernel32, "GetTempPath2W") -> GetTempPath2W)",
          "temp_path2(GetTempPath2W, 260) -> 196"},
         STAGING_NO_TEMP_DIR,
         ""},
        {"exported but failing: refused",
         [] {
             // Scripting a path is what makes the recording platform export the function. Without
             // this line the lookup would answer 0 and the row would exercise the fallback instead
             // of a failing call.
             script().temp_path2 = u"C:\\Windows\\SystemTemp\\";
             recording::fail_call("temp_path2", 1, 5);
         },
         {R"(module_handle("kernel32.dll") -> module#kernel32)",
          R"(function_address(module#kernel32, "GetTempPath2W") -> GetTempPath2W)",
          "temp_path2(GetTempPath2W, 260) -> 0"},
         STAGING_NO_TEMP_DIR,
         ""},
    };
    for (const TempPath2Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        // Both possible parents exist in every row, so a wrong choice of function would not be
        // hidden behind a creation error.
        recording::add_directory(u"C:\\Windows\\SystemTemp");
        row.arrange();

        EXPECT_EQ(create_staging_directory(), row.result);
        std::vector<std::string> lookup;
        for (const std::string& call : calls()) {
            // rfind with position 0 tests for a prefix. The cut keeps the rows free of the seed
            // and creation records; a refused row never reaches this call, so its whole record is
            // compared.
            if (call.rfind("performance_counter", 0) == 0) break;
            lookup.push_back(call);
        }
        EXPECT_EQ(lookup, row.lookup);
        if (row.result == STAGING_CREATED) {
            EXPECT_EQ(narrow(temp_dir), row.staging_parent);
            EXPECT_EQ(narrow(staging_dir), name_for(row.staging_parent, 0));
            EXPECT_TRUE(recording::exists(staging_dir));
        } else {
            EXPECT_EQ(recording::call_count("create_directory"), 0);
        }
    }
}

// ---- the staging directory's security descriptor, read back as the system
// reads a self-relative descriptor.

uint32_t le16(const std::vector<uint8_t>& bytes, size_t at) {
    // at() throws when an offset lies outside the descriptor, so a wrong offset fails the test
    // instead of reading past the bytes. The shift binds tighter than the OR: the bytes 04 90 give
    // 0x04 | 0x90 << 8 = 0x9004.
    return bytes.at(at) | uint32_t{bytes.at(at + 1)} << 8;
}
uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
    // The lower half comes first: FF 01 1F 00 reads as 0x01FF and 0x001F, which combine to
    // 0x001F01FF.
    return le16(bytes, at) | le16(bytes, at + 2) << 16;
}

// "S-1-5-32-544": revision, 48-bit big-endian authority, then each 32-bit
// little-endian sub-authority.
std::string sid_text(const std::vector<uint8_t>& bytes, size_t at, size_t* length) {
    // The count decides the length handed back: one sub-authority makes a SID of 12 bytes, as in
    // S-1-5-18, and two make 16, as in S-1-5-32-544.
    const size_t count = bytes.at(at + 1);
    uint64_t authority = 0;
    // The authority is stored with its highest byte first, unlike the other numbers here, so each
    // step shifts what it has and appends one byte: 00 00 00 00 00 05 becomes 5.
    for (size_t i = 0; i < 6; ++i) authority = authority << 8 | bytes.at(at + 2 + i);
    std::string text = "S-" + std::to_string(bytes.at(at)) + "-" + std::to_string(authority);
    for (size_t i = 0; i < count; ++i) text += "-" + std::to_string(le32(bytes, at + 8 + 4 * i));
    *length = 8 + 4 * count;
    return text;
}

// One decoded access entry. The one-byte type and flags are held as 32-bit values, so that a
// failure message prints numbers and not characters.
struct Ace {
    uint32_t type;
    uint32_t flags;
    uint32_t mask;
    std::string sid;
    // EXPECT_EQ on vectors of entries needs this comparison.
    bool operator==(const Ace& other) const {
        return type == other.type && flags == other.flags && mask == other.mask && sid == other.sid;
    }
};

// gtest finds this operator through the namespace of Ace, so the two must stay together. Without
// it, a mismatch would be shown as raw bytes.
std::ostream& operator<<(std::ostream& out, const Ace& ace) {
    // The mask is easier to compare in hexadecimal; std::dec then puts the stream back, since the
    // base would otherwise stick for later numbers.
    return out << "{type " << ace.type << ", flags " << ace.flags << ", mask " << std::hex
               << ace.mask << std::dec << ", " << ace.sid << "}";
}

// Decodes the descriptor field by field from the bytes that create_directory received, so a wrong
// offset, size or count shows up as such. The last check then ties those bytes to the table in the
// header.
TEST_F(StagingTest, StagingDirectoryIsCreatedWithTheProtectedDescriptor) {
    constexpr uint32_t SE_DACL_PRESENT = 0x0004;
    constexpr uint32_t SE_DACL_PROTECTED = 0x1000;
    constexpr uint32_t SE_SELF_RELATIVE = 0x8000;
    constexpr uint32_t ACCESS_ALLOWED = 0;
    // 0x1 passes the entry on to files and 0x2 to subdirectories; with both set, everything
    // created below the staging directory gets the same access.
    constexpr uint32_t OBJECT_AND_CONTAINER_INHERIT = 0x1 | 0x2;
    constexpr uint32_t FILE_ALL_ACCESS = 0x001F01FF;

    // An assertion, because without a created directory there is no descriptor to decode.
    ASSERT_EQ(create_staging_directory(), STAGING_CREATED);
    const std::optional<std::vector<uint8_t>> found =
        recording::security_descriptor_of(staging_dir);
    ASSERT_TRUE(found.has_value());
    const std::vector<uint8_t>& sd = *found;

    EXPECT_EQ(sd.at(0), 1u);  // revision
    // The three flags add up to 0x9004. The protected flag keeps inheritable entries of the
    // temporary directory from being merged into this list.
    EXPECT_EQ(le16(sd, 2), SE_SELF_RELATIVE | SE_DACL_PROTECTED | SE_DACL_PRESENT);
    EXPECT_EQ(le32(sd, 4), 0u);   // owner: the creator's default
    EXPECT_EQ(le32(sd, 8), 0u);   // group: the creator's default
    EXPECT_EQ(le32(sd, 12), 0u);  // no SACL
    // In a self-relative descriptor this is an offset from the first byte, not a pointer.
    const size_t dacl = le32(sd, 16);
    // The header takes 20 bytes, so a smaller offset would point into it, and 0 would mean that no
    // list is given. The reads below start from this value, hence an assertion.
    ASSERT_GE(dacl, 20u);
    EXPECT_EQ(sd.at(dacl), 2u);  // ACL_REVISION
    const size_t acl_size = le16(sd, dacl + 2);
    const size_t ace_count = le16(sd, dacl + 4);
    // The list has to end exactly where the descriptor does: 20 + 72 = 92, with no bytes left
    // over.
    EXPECT_EQ(dacl + acl_size, sd.size());

    std::vector<Ace> aces;
    // The first entry follows the 8-byte ACL header.
    size_t at = dacl + 8;
    for (size_t i = 0; i < ace_count; ++i) {
        // Each entry holds its type at 0, flags at 1, size at 2, mask at 4 and the SID from 8 on.
        const size_t ace_size = le16(sd, at + 2);
        size_t sid_length = 0;
        aces.push_back(
            Ace{sd.at(at), sd.at(at + 1), le32(sd, at + 4), sid_text(sd, at + 8, &sid_length)});
        // The stated size must match the SID that was really read: 8 + 12 = 20 for a single
        // sub-authority, 8 + 16 = 24 for two.
        EXPECT_EQ(ace_size, 8 + sid_length) << "ACE " << i;
        // Steps by the stated size, as a reader of the list does, so one wrong size would derail
        // the entries after it.
        at += ace_size;
    }
    // With the list at 20, the steps are 28, 48, 72 and 92. Stopping anywhere else would mean that
    // the entry count and the list size disagree.
    EXPECT_EQ(at, dacl + acl_size);
    // The SIDs are the local system account, the Administrators group and the owner rights.
    // Comparing whole vectors also fixes the order and rules out a fourth entry.
    EXPECT_EQ(aces,
              (std::vector<Ace>{
                  {ACCESS_ALLOWED, OBJECT_AND_CONTAINER_INHERIT, FILE_ALL_ACCESS, "S-1-5-18"},
                  {ACCESS_ALLOWED, OBJECT_AND_CONTAINER_INHERIT, FILE_ALL_ACCESS, "S-1-5-32-544"},
                  {ACCESS_ALLOWED, OBJECT_AND_CONTAINER_INHERIT, FILE_ALL_ACCESS, "S-1-3-4"},
              }));
    // The descriptor must reach the platform byte for byte as the header's table has it.
    EXPECT_EQ(sd,
              std::vector<uint8_t>(STAGING_SECURITY_DESCRIPTOR,
                                   STAGING_SECURITY_DESCRIPTOR + STAGING_SECURITY_DESCRIPTOR_SIZE));
}

struct ExistingRow {
    const char* name;
    // A plain function pointer is enough here, as none of the rows' lambdas captures anything.
    void (*occupy)(const std::u16string& path);
};

TEST_F(StagingTest, ExistingFirstNameIsLeftAloneAndTheNextSeedTried) {
    const ExistingRow rows[] = {
        {"a directory", [](const std::u16string& path) { recording::add_directory(path); }},
        {"a file", [](const std::u16string& path) { recording::add_file(path, "keep"); }},
        {"a directory link",
         [](const std::u16string& path) { recording::add_link(path, u"C:\\X"); }},
    };
    for (const ExistingRow& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        script().performance_counter = 1;
        const std::string first = name_for("C:\\T\\", 1);
        // The second attempt adds the step to the seed itself, not to the counter before mixing: 1
        // + GOLDEN_STEP is 0x9E3779B97F4A7C16.
        const std::string second = name_for("C:\\T\\", 1 + GOLDEN_STEP);
        row.occupy(recording::widen(first));
        // Attributes, contents and listing are taken before the call and compared after it, so
        // that any change to the occupied name shows, whatever kind of entry it is.
        const uint32_t attributes = recording::attributes_of(recording::widen(first));
        const std::optional<std::string> contents =
            recording::file_contents(recording::widen(first));
        const std::vector<std::string> before = recording::listing(u"C:\\T");

        EXPECT_EQ(create_staging_directory(), STAGING_CREATED);
        // 183 is the Windows code for a name that already exists, the one error here that leads to
        // another attempt. It is asked for only after a failed creation.
        EXPECT_EQ(calls_of({"create_directory", "last_error"}), (std::vector<std::string>{
                                                                    created(first, false),
                                                                    "last_error() -> 183",
                                                                    created(second, true),
                                                                }));
        EXPECT_EQ(narrow(staging_dir), second);
        std::vector<std::string> after = recording::listing(u"C:\\T");
        std::vector<std::string> expected = before;
        // A listing gives names relative to the directory asked for and ends directories with a
        // separator.
        expected.push_back("Quillmarsh-setup-" + std::to_string(1 + GOLDEN_STEP) + "\\");
        // The new name was appended at the end, so both lists are sorted before they are compared.
        std::sort(expected.begin(), expected.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, expected);
        EXPECT_EQ(recording::attributes_of(recording::widen(first)), attributes);
        EXPECT_EQ(recording::file_contents(recording::widen(first)), contents);
    }
}

struct OccupiedRow {
    const char* name;
    int occupied;  // names taken, from the first attempt on
    StagingResult result;
    // Creation calls expected: one more than the names taken, but no more than 32.
    size_t attempts;
};

// The rows lie around the limit. With 31 names taken the 32nd attempt still finds a free one; with
// 32 or more, no further name may be tried.
TEST_F(StagingTest, AtMost32NamesAreTried) {
    const OccupiedRow rows[] = {
        {"31 taken: the last attempt succeeds", 31, STAGING_CREATED, 32},
        {"32 taken: exactly 32 attempts fail", 32, STAGING_CREATE_FAILED, 32},
        {"40 taken: still 32 attempts", 40, STAGING_CREATE_FAILED, 32},
    };
    for (const OccupiedRow& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        // A seed near the top, so that the names wrap around 2^64.
        script().performance_counter = 0xFFFFFFFFFFFFFFF0;
        std::vector<std::string> expected;
        // Must follow the same unsigned arithmetic as the code under test. The first step already
        // wraps: 0xFFFFFFFFFFFFFFF0 plus the step gives 0x9E3779B97F4A7C05.
        uint64_t seed = 0xFFFFFFFFFFFFFFF0;
        for (int k = 0; k < row.occupied; ++k, seed += GOLDEN_STEP) {
            recording::add_directory(recording::widen(name_for("C:\\T\\", seed)));
        }
        // Starts the sequence again, so that the expected attempts run through the same names that
        // were just occupied.
        seed = 0xFFFFFFFFFFFFFFF0;
        for (size_t k = 0; k < row.attempts; ++k, seed += GOLDEN_STEP) {
            // k counts from 0, so with 31 names taken the attempt with k = 31, the 32nd, is the
            // first to find its name free.
            const bool free = static_cast<int>(k) >= row.occupied;
            expected.push_back(created(name_for("C:\\T\\", seed), free));
            // The error is asked for after every failed attempt, the 32nd included.
            if (!free) expected.push_back("last_error() -> 183");
        }

        EXPECT_EQ(create_staging_directory(), row.result);
        EXPECT_EQ(calls_of({"create_directory", "last_error"}), expected);
    }
}

struct ForeignErrorRow {
    const char* name;
    uint32_t error;  // 0: no scripted failure, the directory is missing
    // The record shows the code in unsigned decimal: 0x8007000E is 2147942414. A code cut to 16
    // bits or taken as negative would not match.
    std::string last_error;
};

TEST_F(StagingTest, AnyOtherCreationErrorStopsAtOnce) {
    const ForeignErrorRow rows[] = {
        {"access denied", 5, "last_error() -> 5"},
        {"temporary directory missing", 0, "last_error() -> 3"},
        {"an error code above 0xFFFF", 0x8007000E, "last_error() -> 2147942414"},
    };
    for (const ForeignErrorRow& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        if (row.error != 0) {
            recording::fail_call("create_directory", 1, row.error);
        } else {
            // This directory is never added, so the recording platform itself answers with error
            // 3, path not found.
            script().temp_path = u"C:\\Missing\\";
        }

        EXPECT_EQ(create_staging_directory(), STAGING_CREATE_FAILED);
        EXPECT_EQ(recording::call_count("create_directory"), 1);
        // The error query being the last record shows that nothing is tried after a foreign error.
        EXPECT_EQ(calls().back(), row.last_error);
    }
}

// ---- remove_tree ------------------------------------------------------------

// The prefix form of a plain full path in a record.
std::string prefixed(const std::string& path) { return "\\\\?\\" + path; }

TEST_F(StagingTest, RemoveTreeCallsInOrder) {
    recording::add_directory(u"C:\\T\\S");
    // Read-only, because Windows refuses to delete such a file until its attributes are reset; the
    // reset must therefore stand before the deletion in the record.
    recording::add_file(u"C:\\T\\S\\a.txt", "a", PLATFORM_ATTRIBUTE_READONLY);
    recording::add_directory(u"C:\\T\\S\\d");
    recording::add_file(u"C:\\T\\S\\d\\b", "b");

    // Asked with size 0, full_path answers 7, the six units of the path and a zero, hence the
    // 14-byte block; the second answer is 6, without the zero. Each directory is emptied first,
    // then its search handle is closed, and only then is it reset and removed, since an open
    // handle would keep it in place.
    remove_tree(u"C:\\T\\S");
    // The full path is asked for its size first, then written into a block
    // of that size; the prefix form goes into the walk's own block (512
    // units), the level stack takes 16 levels of 16 bytes.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           R"(full_path("C:\T\S", 0) -> 7)",
                           "heap_allocate(14, 0) -> heap#1",
                           R"(full_path("C:\T\S", 7) -> 6)",
                           "heap_allocate(1024, 0) -> heap#2",
                           "heap_free(heap#1)",
                           R"(file_attributes("\\?\C:\T\S") -> 0x10)",
                           "heap_allocate(256, 0) -> heap#3",
                           R"(find_first("\\?\C:\T\S\*") -> find#1 "." 0x10)",
                           R"(find_next(find#1) -> true ".." 0x10)",
                           R"(find_next(find#1) -> true "a.txt" 0x1)",
                           R"(set_file_attributes("\\?\C:\T\S\a.txt", 0x80) -> true)",
                           R"(delete_file("\\?\C:\T\S\a.txt") -> true)",
                           R"(find_next(find#1) -> true "d" 0x10)",
                           R"(file_attributes("\\?\C:\T\S\d") -> 0x10)",
                           R"(find_first("\\?\C:\T\S\d\*") -> find#2 "." 0x10)",
                           R"(find_next(find#2) -> true ".." 0x10)",
                           R"(find_next(find#2) -> true "b" 0x80)",
                           R"(set_file_attributes("\\?\C:\T\S\d\b", 0x80) -> true)",
                           R"(delete_file("\\?\C:\T\S\d\b") -> true)",
                           "find_next(find#2) -> false",
                           "find_close(find#2)",
                           R"(set_file_attributes("\\?\C:\T\S\d", 0x80) -> true)",
                           R"(remove_directory("\\?\C:\T\S\d") -> true)",
                           "find_next(find#1) -> false",
                           "find_close(find#1)",
                           R"(set_file_attributes("\\?\C:\T\S", 0x80) -> true)",
                           R"(remove_directory("\\?\C:\T\S") -> true)",
                           "heap_free(heap#2)",
                           "heap_free(heap#3)",
                       }));
    EXPECT_FALSE(recording::exists(u"C:\\T\\S"));
}

// The first quoted argument of a record: the path that the call was given.
std::string path_argument(const std::string& call) {
    // Looks for a quote right behind the opening bracket. A find_next record has its quoted name
    // only in the result, so it yields an empty string and the bare entry name isn't mistaken for
    // a path.
    const size_t open = call.find("(\"");
    if (open == std::string::npos) return "";
    return call.substr(open + 2, call.find("\"", open + 2) - open - 2);
}

struct PrefixRow {
    const char* name;
    std::u16string staging_dir;  // as the temporary directory gave it
    std::u16string tree;         // where it is on disk
    std::string prefix_form;     // the path the removal works from
};

// Names that a plain path would send elsewhere (devices, other names).
const char16_t* const AWKWARD_NAMES[] = {u"nul.txt", u"con", u"aux", u"trail.", u"trail "};

TEST_F(StagingTest, StagingTreeRemovalPassesOnlyPrefixFormPathsToThePlatform) {
    const PrefixRow rows[] = {
        {"backslashes", u"C:\\T\\Quillmarsh-setup-7", u"C:\\T\\Quillmarsh-setup-7",
         R"(\\?\C:\T\Quillmarsh-setup-7)"},
        {"forward slashes", u"C:/T/Quillmarsh-setup-7", u"C:\\T\\Quillmarsh-setup-7",
         R"(\\?\C:\T\Quillmarsh-setup-7)"},
        {"a '..' on the way", u"C:\\T\\sub\\..\\Quillmarsh-setup-7", u"C:\\T\\Quillmarsh-setup-7",
         R"(\\?\C:\T\Quillmarsh-setup-7)"},
        {"forward slashes, '.', '..' and doubled separators",
         u"C:/T/./sub//deeper/../../Quillmarsh-setup-7", u"C:\\T\\Quillmarsh-setup-7",
         R"(\\?\C:\T\Quillmarsh-setup-7)"},
        {"relative to the current directory", u"..\\T\\Quillmarsh-setup-7",
         u"C:\\T\\Quillmarsh-setup-7", R"(\\?\C:\T\Quillmarsh-setup-7)"},
        {"a share", u"\\\\server\\share\\T\\Quillmarsh-setup-7",
         u"\\\\server\\share\\T\\Quillmarsh-setup-7",
         R"(\\?\UNC\server\share\T\Quillmarsh-setup-7)"},
    };
    for (const PrefixRow& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        // Gives the relative row its meaning: "..\T" seen from C:\Setup is C:\T.
        script().current_directory = u"C:\\Setup";
        recording::add_directory(u"C:\\T\\sub");
        // A file outside the tree but on the way of the ".." rows. It must survive, which shows
        // that the removal did not start from the wrong directory.
        recording::add_file(u"C:\\T\\sub\\keep.txt", "keep");
        recording::add_directory(row.tree);
        recording::add_directory(row.tree + u"\\Quillmarsh");
        recording::add_file(row.tree + u"\\Quillmarsh\\Quillmarsh.exe", "MZ");
        for (const char16_t* name : AWKWARD_NAMES) {
            recording::add_file(row.tree + u"\\Quillmarsh\\" + name, "x",
                                PLATFORM_ATTRIBUTE_READONLY);
        }
        std::copy(row.staging_dir.begin(), row.staging_dir.end(), staging_dir);
        // The buffer is full of filler units, so the copied path needs its own terminator.
        staging_dir[row.staging_dir.size()] = 0;

        remove_staging_tree();
        // Counts the checked paths, so that the loop can't pass by finding nothing to check.
        int paths = 0;
        for (const std::string& call : calls()) {
            // The full path is asked for the text as the creation used it.
            if (call.rfind("full_path(", 0) == 0) {
                EXPECT_EQ(path_argument(call), narrow(row.staging_dir)) << call;
                continue;
            }
            const std::string path = path_argument(call);
            // Heap, handle and find_next records carry no path argument.
            if (path.empty()) continue;
            ++paths;
            EXPECT_EQ(path.rfind(row.prefix_form, 0), 0u) << call;
        }
        // The staging directory, Quillmarsh and its six files: attributes,
        // patterns, resets and removals.
        EXPECT_GE(paths, 2 + 3 * 6);
        // One call for the size and one for the text; the resolved path then serves the whole
        // removal.
        EXPECT_EQ(recording::call_count("full_path"), 2);
        // A tree that goes in the first pass must not cost a pause.
        EXPECT_EQ(recording::call_count("sleep"), 0);
        EXPECT_FALSE(recording::exists(row.tree));
        EXPECT_EQ(recording::listing(u"C:\\T"),
                  (std::vector<std::string>{"sub\\", "sub\\keep.txt"}));
    }
}

TEST_F(StagingTest, PrefixFormPathsAreTakenAsTheyAre) {
    // Given in the prefix form already, a path is not changed: no second
    // prefix, and "/" stays part of a name (so nothing by that name exists).
    recording::add_directory(u"C:\\T\\S");
    recording::add_file(u"C:\\T\\S\\f", "f");

    // Behind the prefix, Windows takes "/" as part of a name, so this path finds nothing. Had the
    // slashes been converted, the existing tree would be removed.
    remove_tree(u"\\\\?\\C:/T/S");
    EXPECT_EQ(
        calls_of({"file_attributes"}),
        std::vector<std::string>{R"(file_attributes("\\?\C:/T/S") -> INVALID_FILE_ATTRIBUTES)"});
    EXPECT_TRUE(recording::exists(u"C:\\T\\S\\f"));

    remove_tree(u"\\\\?\\C:\\T\\S");
    EXPECT_FALSE(recording::exists(u"C:\\T\\S"));
    // Covers both removals above: a path that already has the prefix skips the full path lookup.
    EXPECT_EQ(recording::call_count("full_path"), 0);
}

struct LinkRow {
    const char* name;
    std::u16string link;  // where the link stands
    std::u16string root;  // what remove_tree is given
    // The complete list of deletions, in order. A directory link goes by remove_directory alone.
    std::vector<std::string> removals;
};

TEST_F(StagingTest, LinksAreRemovedNeverEntered) {
    const LinkRow rows[] = {
        {"directory link inside the tree",
         u"C:\\T\\S\\link",
         u"C:\\T\\S",
         {R"(remove_directory("\\?\C:\T\S\link") -> true)",
          R"(remove_directory("\\?\C:\T\S") -> true)"}},
        {"the path itself is a link",
         u"C:\\T\\S",
         u"C:\\T\\S",
         {R"(remove_directory("\\?\C:\T\S") -> true)"}},
    };
    for (const LinkRow& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        recording::add_directory(u"C:\\Outside");
        recording::add_file(u"C:\\Outside\\sentinel", "keep");
        recording::add_directory(u"C:\\Outside\\sub");
        // In the second row the link stands at the root itself, and a directory there would take
        // its place.
        if (row.link != row.root) recording::add_directory(row.root);
        recording::add_link(row.link, u"C:\\Outside");

        remove_tree(row.root.c_str());
        EXPECT_EQ(calls_of({"remove_directory", "delete_file"}), row.removals);
        // Neither entered nor changed: no enumeration or attribute change
        // names a path below the link or the link itself.
        for (const std::string& call : calls()) {
            EXPECT_EQ(call.find("set_file_attributes(\"" + prefixed(narrow(row.link))),
                      std::string::npos)
                << call;
            // Enumerating the link would put a separator after its name, as in "link\*", so this
            // search catches any step inside.
            EXPECT_EQ(call.find(narrow(row.link) + "\\"), std::string::npos) << call;
        }
        EXPECT_FALSE(recording::exists(row.root));
        EXPECT_EQ(recording::listing(u"C:\\Outside"),
                  (std::vector<std::string>{"sentinel", "sub\\"}));
    }
}

struct ReparseEntryRow {
    const char* name;
    // Decides both the kind of target and the kind of link that is created.
    bool directory_link;
    std::string removal;  // the one call that removes the link
};

// A link inside the tree, to something outside that is read-only: the link
// goes by the call for its kind and nothing ever sets attributes through it
// (that would reach the target, which the recording platform, like Windows,
// lets the call change).
TEST_F(StagingTest, LinkEntriesAreRemovedWithoutTouchingTheirAttributes) {
    const ReparseEntryRow rows[] = {
        {"link to a file", false, R"(delete_file("\\?\C:\T\S\link") -> true)"},
        {"link to a directory", true, R"(remove_directory("\\?\C:\T\S\link") -> true)"},
    };
    for (const ReparseEntryRow& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        recording::add_directory(u"C:\\T\\S");
        if (row.directory_link) {
            // The target is read-only, so a reset that went through the link would show as a
            // changed attribute.
            recording::add_directory(u"C:\\Outside", PLATFORM_ATTRIBUTE_READONLY);
            recording::add_file(u"C:\\Outside\\sentinel", "keep", PLATFORM_ATTRIBUTE_READONLY);
        } else {
            recording::add_file(u"C:\\Outside", "keep", PLATFORM_ATTRIBUTE_READONLY);
        }
        recording::add_link(u"C:\\T\\S\\link", u"C:\\Outside", row.directory_link);
        const uint32_t outside_before = recording::attributes_of(u"C:\\Outside");

        remove_tree(u"C:\\T\\S");
        // The single attribute reset belongs to S; a second one would be the link's.
        EXPECT_EQ(calls_of({"delete_file", "remove_directory", "set_file_attributes"}),
                  (std::vector<std::string>{
                      row.removal,
                      R"(set_file_attributes("\\?\C:\T\S", 0x80) -> true)",
                      R"(remove_directory("\\?\C:\T\S") -> true)",
                  }));
        EXPECT_FALSE(recording::exists(u"C:\\T\\S"));
        EXPECT_EQ(recording::attributes_of(u"C:\\Outside"), outside_before);
        if (row.directory_link) {
            EXPECT_EQ(recording::file_contents(u"C:\\Outside\\sentinel"), "keep");
            EXPECT_EQ(recording::attributes_of(u"C:\\Outside\\sentinel"),
                      PLATFORM_ATTRIBUTE_READONLY);
        } else {
            EXPECT_EQ(recording::file_contents(u"C:\\Outside"), "keep");
        }
    }
}

struct HeapFailureRow {
    const char* name;
    std::function<void()> arrange;
    // Allocations and releases in order. A block that was obtained must be freed, and a null one
    // must not appear among the frees.
    std::vector<std::string> heap_calls;
    bool attributes_read;  // the tree's own attributes were read
};

// Three blocks are needed in a fixed order: full path, prefix form, level stack. The tree's
// attributes are read between the second and the third, so only the last row gets that far. In
// each row nothing is enumerated, reset or removed.
TEST_F(StagingTest, MissingFullPathOrBlockLeavesTheTreeAlone) {
    const HeapFailureRow rows[] = {
        {"no full path",
         [] { recording::fail_call("full_path", 1, PLATFORM_ERROR_NOT_ENOUGH_MEMORY); },
         {},
         false},
        {"no block for the full path",
         [] { recording::fail_call("heap_allocate", 1, PLATFORM_ERROR_NOT_ENOUGH_MEMORY); },
         {"heap_allocate(14, 0) -> null"},
         false},
        {"no block for the prefix form",
         [] { recording::fail_call("heap_allocate", 2, PLATFORM_ERROR_NOT_ENOUGH_MEMORY); },
         {"heap_allocate(14, 0) -> heap#1", "heap_allocate(1024, 0) -> null", "heap_free(heap#1)"},
         false},
        {"no level stack",
         [] { recording::fail_call("heap_allocate", 3, PLATFORM_ERROR_NOT_ENOUGH_MEMORY); },
         {"heap_allocate(14, 0) -> heap#1", "heap_allocate(1024, 0) -> heap#2", "heap_free(heap#1)",
          "heap_allocate(256, 0) -> null", "heap_free(heap#2)"},
         true},
    };
    for (const HeapFailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        recording::add_directory(u"C:\\T\\S");
        recording::add_file(u"C:\\T\\S\\f", "f");
        // Set only after the tree is in place, right before the one call that is meant to meet the
        // failure.
        row.arrange();

        remove_tree(u"C:\\T\\S");
        EXPECT_EQ(calls_of({"heap_allocate", "heap_free"}), row.heap_calls);
        EXPECT_EQ(recording::call_count("file_attributes"), row.attributes_read ? 1 : 0);
        EXPECT_EQ(recording::call_count("find_first"), 0);
        EXPECT_EQ(recording::call_count("remove_directory"), 0);
        EXPECT_EQ(recording::call_count("set_file_attributes"), 0);
        EXPECT_EQ(recording::listing(u"C:\\T\\S"), std::vector<std::string>{"f"});
    }
}

TEST_F(StagingTest, LevelThatFindsNoRoomStaysWithTheDirectoriesAbove) {
    // Sixteen open levels fit the first level stack (S and d1 to d15); d16
    // needs a larger one, which the heap refuses: d16 and everything in it
    // stays, untouched, and so do the directories above it. g goes.
    recording::add_directory(u"C:\\T\\S");
    std::u16string deep = u"C:\\T\\S";
    std::vector<std::string> expected;
    std::string relative;
    for (int level = 1; level <= 16; ++level) {
        const std::string name = "d" + std::to_string(level);
        deep += u"\\" + recording::widen(name);
        recording::add_directory(deep);
        // Builds the listing's relative names level by level: "d1\", then "d1\d2\", and so on.
        // These sixteen directories and the file f are what must remain.
        relative += name + "\\";
        expected.push_back(relative);
    }
    // Read-only, so that an attribute reset below d16 would be noticed even though the file stays.
    recording::add_file(deep + u"\\f", "f", PLATFORM_ATTRIBUTE_READONLY);
    expected.push_back(relative + "f");
    // Stands beside d1 and must still go, which shows that a failure deep down ends only that
    // branch.
    recording::add_file(u"C:\\T\\S\\g", "g");
    // The full path's block, the prefix form's, the first level stack; then
    // the second level stack.
    recording::fail_call("heap_allocate", 4, PLATFORM_ERROR_NOT_ENOUGH_MEMORY);

    remove_tree(u"C:\\T\\S");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recording::listing(u"C:\\T\\S"), expected);
    EXPECT_EQ(recording::attributes_of(deep + u"\\f"), PLATFORM_ATTRIBUTE_READONLY);
    // S and d1 to d15 are opened; d16 has no level left to be opened with.
    EXPECT_EQ(recording::call_count("find_first"), 16);
    EXPECT_EQ(calls().back(), "heap_free(heap#3)");
    // The directories above are still tried. The last attempt, on S, fails because d1 is left
    // inside.
    EXPECT_EQ(recording::calls_of({"remove_directory"}).back(),
              R"(remove_directory("\\?\C:\T\S") -> false)");
    // Nothing changed at d16 or below it, and nothing there was enumerated.
    for (const std::string& call :
         calls_of({"set_file_attributes", "delete_file", "remove_directory", "find_first"})) {
        EXPECT_EQ(call.find("d16"), std::string::npos) << call;
    }
}

TEST_F(StagingTest, EnumerationThatCannotOpenStillTriesTheDirectory) {
    recording::add_directory(u"C:\\T\\S");
    // Error 5 is access denied. It blocks the listing only, and a directory that turns out to be
    // empty can still be removed, so the walk goes on to the reset and the removal.
    recording::fail_call("find_first", 1, 5);

    remove_tree(u"C:\\T\\S");
    EXPECT_EQ(calls_of({"file_attributes", "find_first", "set_file_attributes", "remove_directory",
                        "heap_free"}),
              (std::vector<std::string>{
                  "heap_free(heap#1)",
                  R"(file_attributes("\\?\C:\T\S") -> 0x10)",
                  R"(find_first("\\?\C:\T\S\*") -> INVALID_HANDLE_VALUE)",
                  R"(set_file_attributes("\\?\C:\T\S", 0x80) -> true)",
                  R"(remove_directory("\\?\C:\T\S") -> true)",
                  "heap_free(heap#2)",
                  "heap_free(heap#3)",
              }));
}

TEST_F(StagingTest, MissingPathDoesNothing) {
    // The first attribute query already answers that nothing is there, and the walk stops at that.
    remove_tree(u"C:\\T\\absent");
    EXPECT_EQ(calls_of({"file_attributes", "find_first", "set_file_attributes", "remove_directory",
                        "delete_file"}),
              std::vector<std::string>{
                  R"(file_attributes("\\?\C:\T\absent") -> INVALID_FILE_ATTRIBUTES)"});
}

TEST_F(StagingTest, DotNamesOtherThanDotAndDotDotAreRemoved) {
    recording::add_directory(u"C:\\T\\S");
    // These names begin like the two special entries without being equal to them. A test of only
    // the first one or two characters would skip them and leave the directory non-empty.
    for (const char16_t* name : {u"...", u".hidden", u"..x", u".d"}) {
        recording::add_file(std::u16string(u"C:\\T\\S\\") + name, "x");
    }
    recording::add_directory(u"C:\\T\\S\\.dir");

    remove_tree(u"C:\\T\\S");
    EXPECT_FALSE(recording::exists(u"C:\\T\\S"));
    // The entries "." and ".." are passed over, never composed into a path.
    for (const std::string& call : calls()) {
        // The closing quote is part of the search, so "S\.dir" and "S\..." do not match.
        EXPECT_EQ(call.find("S\\.\""), std::string::npos) << call;
        EXPECT_EQ(call.find("S\\..\""), std::string::npos) << call;
    }
    // Following ".." would have led the removal up into this parent directory.
    EXPECT_TRUE(recording::exists(u"C:\\T"));
}

struct LongPathRow {
    const char* name;
    size_t prefix_form_length;  // units of the deepest file's path in the prefix form
    // Tells whether the whole tree goes. The file C:\T\S\short goes in either case.
    bool removed;
};

// One unit decides: a path of 32,767 units is still handled, while one more leaves the file and
// the directories that contain it. The walk goes on with the other entries.
TEST_F(StagingTest, EntryWhosePrefixFormPathPasses32767UnitsStays) {
    const LongPathRow rows[] = {
        {"32,767 units: removed", 32767, true},
        {"32,768 units: stays, with every directory above it", 32768, false},
    };
    for (const LongPathRow& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        // C:\T\S, then names of 250 units (no name over 255) until the last
        // one makes the file's path exactly as long as the row says: far more
        // levels than the first level stack holds, a path far longer than the
        // walk's first block.
        recording::add_directory(u"C:\\T\\S");
        const size_t prefix = 4;  // "\\?\"
        std::u16string deep = u"C:\\T\\S";
        // Each level adds 251 units, and the loop stops once 256 or fewer are left. That leaves
        // between 6 and 256, so the file's name gets 5 to 255 units after its separator. For
        // 32,767 this makes 130 levels and a name of 126 units.
        for (char16_t letter = u'a'; row.prefix_form_length - prefix - deep.size() > 256;
             letter = letter == u'z' ? u'a' : letter + 1) {
            deep += u"\\" + std::u16string(250, letter);
            recording::add_directory(deep);
        }
        const std::u16string file =
            deep + u"\\" + std::u16string(row.prefix_form_length - prefix - deep.size() - 1, u'f');
        // Guards the arithmetic above; a path one unit off would test the wrong side of the limit.
        ASSERT_EQ(file.size() + prefix, row.prefix_form_length);
        recording::add_file(file, "x");
        recording::add_file(u"C:\\T\\S\\short", "x");

        remove_tree(u"C:\\T\\S");
        EXPECT_EQ(recording::exists(file), !row.removed);
        EXPECT_EQ(recording::exists(deep), !row.removed);
        EXPECT_EQ(recording::exists(u"C:\\T\\S"), !row.removed);
        EXPECT_FALSE(recording::exists(u"C:\\T\\S\\short"));
        // The file with the overlong path is not even tried: its row has one deletion, that of the
        // short file.
        EXPECT_EQ(recording::call_count("delete_file"), row.removed ? 2 : 1);
        // The walk's blocks never exceed the limit: 32,768 units at most.
        for (const std::string& call : calls_of({"heap_allocate"})) {
            // "heap_allocate(" has 14 characters, so the number starts there and stoul stops at
            // the comma. The record is in bytes: 32,768 units of two bytes are 65,536.
            EXPECT_LE(std::stoul(call.substr(14)), 65536u) << call;
        }
    }
}

}  // namespace

// ---- remove_staging_tree ------------------------------------------------------

struct RetryRow {
    const char* name;
    int held_passes;  // removals of the staging directory that fail first
    int removals;     // passes of remove_tree expected
    // Whether the staging directory is still there once the retries are used up.
    bool remains;
};

TEST_F(StagingTest, StagingTreeRemovalIsRetriedAfterAPauseABoundedNumberOfTimes) {
    // About two seconds in all: long enough for a process that has just
    // ended to let go, short enough not to keep a deployment waiting.
    EXPECT_GE(STAGING_REMOVAL_RETRIES * STAGING_REMOVAL_PAUSE_MS, 1000u);
    EXPECT_LE(STAGING_REMOVAL_RETRIES * STAGING_REMOVAL_PAUSE_MS, 3000u);
    // The first pass is not a retry, so it is counted on top of them.
    const int all = 1 + STAGING_REMOVAL_RETRIES;
    const RetryRow rows[] = {
        {"removed at once: no pause", 0, 1, false},
        {"held for three passes", 3, 4, false},
        {"held until the last retry", all - 1, all, false},
        {"never let go: given up", all + 5, all, true},
    };
    for (const RetryRow& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        staging_dir[0] = 0;
        const std::u16string staging = u"C:\\T\\Quillmarsh-setup-7";
        std::copy(staging.begin(), staging.end(), staging_dir);
        staging_dir[staging.size()] = 0;
        recording::add_directory(staging);
        recording::add_directory(staging + u"\\Quillmarsh");
        recording::add_file(staging + u"\\Quillmarsh\\Quillmarsh.exe", "MZ");
        // The file is held: its deletion fails, so neither directory empties.
        std::deque<uint32_t>& deletes = script().outcomes["delete_file"];
        // Each entry makes one deletion fail, and deletions succeed again once the queue is empty.
        // The tree has a single file, so one entry is used per pass: three entries fail passes one
        // to three, and the fourth removes everything.
        for (int i = 0; i < row.held_passes; ++i) deletes.push_back(PLATFORM_ERROR_ACCESS_DENIED);

        remove_staging_tree();

        int removals = 0;
        int pauses = 0;
        std::string previous;
        for (const std::string& call : calls()) {
            // Only a pass that starts at the staging directory uses this pattern; the
            // subdirectory's pattern has another name before the star.
            if (call.rfind(R"(find_first("\\?\C:\T\Quillmarsh-setup-7\*"))", 0) == 0) ++removals;
            if (call.rfind("sleep(", 0) == 0) {
                ++pauses;
                EXPECT_EQ(call, "sleep(" + std::to_string(STAGING_REMOVAL_PAUSE_MS) + ")");
                // Every pause follows a look that found the directory there.
                EXPECT_EQ(previous, R"(file_attributes("\\?\C:\T\Quillmarsh-setup-7") -> 0x10)");
            }
            // Updated after the checks, so that at a pause it still holds the record just before
            // it.
            previous = call;
        }
        EXPECT_EQ(removals, row.removals);
        // Pauses lie between passes, so there is none after the last one, even when the removal is
        // given up: four passes make three pauses.
        EXPECT_EQ(pauses, row.removals - 1);
        EXPECT_EQ(recording::exists(staging), row.remains);
        // The prefix form is made once, for every pass.
        EXPECT_EQ(recording::call_count("full_path"), 2);
        // Takes only the rows that ended with retries to spare; there, the missing directory is
        // what stopped the loop.
        if (row.removals < all) {
            // Stopped by the look that found nothing left; then the walk's
            // two blocks go.
            const std::vector<std::string> looks = calls_of({"file_attributes"});
            EXPECT_EQ(
                looks.back(),
                R"(file_attributes("\\?\C:\T\Quillmarsh-setup-7") -> INVALID_FILE_ATTRIBUTES)");
        }
        // The full path's block, the prefix form's and the level stack, each freed once however
        // many passes ran, so the passes share the walk's blocks.
        EXPECT_EQ(calls_of({"heap_free"}).size(), 3u);
    }
}
