// quillmarsh-pack insert: the payload added to a copy of a stub as resource
// RT_RCDATA 201. The result must read the same in wrestool (icoutils), in
// pefile (Python) and in our own reader, keep every resource the stub had,
// pass the image checks, come out the same twice, and every stub that cannot
// take a payload must be refused with one line and no output. Runs on
// hand-built images and, when the windows build is there, on the real stub.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "payload/payload_header.h"
#include "tests/tools/pe_builder.h"
#include "tests/tools/tool_runner.h"
#include "tools/common/pe_checks.h"
#include "tools/common/pe_reader.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using tool_test::PACK;
using tool_test::read_bytes;
using tool_test::run;
using tool_test::write_bytes;

// The path comes from the build and may name a file that does not exist. The tests that need it
// check for it when they run and skip if it is missing.
const fs::path REAL_STUB = QUILLMARSH_STUB;
const char* const SYSTEM_PYTHON = "/usr/bin/python3";
const fs::path CHECK_IMAGE =
    fs::path(QUILLMARSH_SOURCE_DIR) / "bootstrap" / "resources" / "check_image.py";

Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A container-shaped payload: the header's magic, then bytes that are not a
// multiple of any alignment, so that padding would show.
Bytes payload(size_t size, uint32_t seed) {
    // The standard fixes the output of mt19937 for a given seed, so one size and seed give the
    // same payload on every run and platform.
    std::mt19937 generator(seed);
    // The magic is written whatever the size, so a size below PAYLOAD_MAGIC_SIZE still yields the
    // full magic.
    Bytes bytes(PAYLOAD_MAGIC, PAYLOAD_MAGIC + PAYLOAD_MAGIC_SIZE);
    while (bytes.size() < size) bytes.push_back(static_cast<uint8_t>(generator()));
    return bytes;
}

// Resources like the real stub's, a named type that must sort first, and
// RCDATA neighbours below and above 201.
std::vector<pe_test::Resource> stub_like_resources() {
    // With 5 and 300 already under type 10, the payload's entry has to go between two others and
    // cannot simply be appended. The 333-byte item ends on an odd offset from its start, so
    // whatever is laid out behind it needs padding that must not leak into either item.
    return {
        {3, u"", 1, 1033, std::string(700, 'i')},
        {14, u"", 101, 1033, std::string(20, 'g')},
        {16, u"", 1, 1033, std::string(333, 'v')},
        {24, u"", 1, 1033, "<assembly/>"},
        {0, u"CUSTOM", 7, 0, "named type"},
        {10, u"", 5, 0, "below 201"},
        {10, u"", 300, 0, "above 201"},
    };
}

using Scratch = test_files::ScratchDir;

// `wrestool -l`: one "--type=T --name=N --language=L" key per resource.
std::set<std::string> wrestool_keys(const fs::path& image, const Scratch& scratch) {
    const tool_test::Outcome listed = run({"wrestool", "-l", image.string()}, scratch.path());
    std::set<std::string> keys;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        // The bracketed rest of the line gives details such as offset and size, which may change
        // when the section is rebuilt. Only the part that identifies the resource is kept, so the
        // listings of stub and setup can be compared. An image for which nothing is listed gives
        // an empty set.
        keys.insert(line.substr(0, line.find(" [")));
    }
    return keys;
}

// A key from wrestool_keys() is at the same time the list of options that selects the resource, so
// it is split at the spaces and passed back. "-R" asks for the raw bytes, without conversion to an
// icon or other file format.
Bytes wrestool_extract(const fs::path& image, const std::string& key, const Scratch& scratch) {
    std::vector<std::string> argv = {"wrestool", "-x", "-R"};
    std::istringstream words(key);
    for (std::string word; words >> word;) argv.push_back(word);
    argv.push_back(image.string());
    return to_bytes(run(argv, scratch.path()).out);
}

// What pefile says is wrong with the image's layout: the checksum, the size
// of image and of initialised data, sections that overlap or leave gaps.
std::string pefile_layout_faults(const fs::path& image, const Scratch& scratch) {
    const fs::path script = scratch / "layout.py";
    // The stream is a temporary that closes at the end of the statement, so the script is complete
    // on disk before Python starts. It rounds the end of each section up to the section alignment:
    // with 0x1000, a section at 0x2000 of 0x1234 bytes ends at 0x4000, the lowest address for the
    // next. The certificate directory is left out of the last check because it holds a file
    // offset, not an RVA.
    std::ofstream(script) << R"py(import sys, pefile
pe = pefile.PE(sys.argv[1])
o = pe.OPTIONAL_HEADER
faults = []
if o.CheckSum != pe.generate_checksum():
    faults.append("checksum")
end = 0
initialized = 0
for s in pe.sections:
    if s.VirtualAddress < end:
        faults.append("overlap at " + s.Name.decode())
    end = s.VirtualAddress + max(s.Misc_VirtualSize, s.SizeOfRawData)
    end = (end + o.SectionAlignment - 1) // o.SectionAlignment * o.SectionAlignment
    if s.Characteristics & 0x40:
        initialized += s.SizeOfRawData
    if s.PointerToRawData % o.FileAlignment or s.SizeOfRawData % o.FileAlignment:
        faults.append("file alignment of " + s.Name.decode())
if o.SizeOfImage != end:
    faults.append("SizeOfImage")
if o.SizeOfInitializedData != initialized:
    faults.append("SizeOfInitializedData")
for d in o.DATA_DIRECTORY:
    if d.Size and d.name != "IMAGE_DIRECTORY_ENTRY_SECURITY" and pe.get_section_by_rva(d.VirtualAddress) is None:
        faults.append(d.name + " outside every section")
print(" ".join(faults))
)py";
    const tool_test::Outcome outcome =
        run({SYSTEM_PYTHON, script.string(), image.string()}, scratch.path());
    // The script prints its list even when it is empty, so an image without faults gives a lone
    // newline, not an empty string. A failure of pefile itself yields text that can't be mistaken
    // for that.
    return outcome.exit_code == 0 ? outcome.out : "pefile failed: " + outcome.err;
}

// A stub to insert into: built by hand here, or the windows build's own,
// which only that build makes.
struct Stub {
    const char* name;  // the test's name
    // A function, not the bytes, so the image is made or read when the test runs. The list of
    // stubs can then be set up even where the real stub does not exist.
    std::function<Bytes()> bytes;
    bool real;  // the windows build's stub: the image checks apply
};

// The four hand-built stubs cover each combination of resources and relocations: a resource
// section to replace or none, and a .reloc section behind it or none.
std::vector<Stub> stubs() {
    return {
        {"HandBuiltWithResourcesAndRelocations",
         [] { return pe_test::build_pe(stub_like_resources(), true).bytes; }, false},
        {"HandBuiltWithResources", [] { return pe_test::build_pe(stub_like_resources()).bytes; },
         false},
        {"HandBuiltWithRelocations", [] { return pe_test::build_pe({}, true).bytes; }, false},
        {"HandBuiltBare", [] { return pe_test::build_pe({}).bytes; }, false},
        {"TheWindowsBuildsStub", [] { return read_bytes(REAL_STUB); }, true},
    };
}

// The stub's name where GoogleTest names the parameter.
void PrintTo(const Stub& stub, std::ostream* out) { *out << stub.name; }

class InsertInto : public ::testing::TestWithParam<Stub> {};

TEST_P(InsertInto, TheSetupReadsTheSameInWrestoolPefileAndOurReader) {
    const Stub& stub = GetParam();
    // This comes before stub.bytes() is called, which would try to read the missing file.
    if (stub.real && !fs::exists(REAL_STUB)) {
        GTEST_SKIP() << "no stub at " << REAL_STUB << "; build the windows preset to test it";
    }
    // The odd size of 100001 bytes is a multiple of no alignment, so a stored size that was
    // rounded up would differ.
    const Bytes container = payload(100001, 1);
    Scratch scratch;
    write_bytes(scratch / "stub.exe", stub.bytes());
    write_bytes(scratch / "payload.qmz", container);
    const tool_test::Outcome inserted =
        run({PACK, "insert", (scratch / "payload.qmz").string(), "-o",
             (scratch / "setup.exe").string(), "--stub", (scratch / "stub.exe").string()},
            scratch.path());
    // The rest of the test reads setup.exe, so nothing below makes sense if the insertion failed.
    ASSERT_EQ(inserted.exit_code, 0) << inserted.err;
    const fs::path setup = scratch / "setup.exe";

    // Every resource of the stub, unchanged, and 201 in the neutral language.
    std::set<std::string> expected = wrestool_keys(scratch / "stub.exe", scratch);
    const std::string payload_key = "--type=10 --name=201 --language=0";
    expected.insert(payload_key);
    EXPECT_EQ(wrestool_keys(setup, scratch), expected);
    for (const std::string& key : expected) {
        // The stub has no such resource to compare with; the payload is checked against the
        // container after the loop.
        if (key == payload_key) continue;
        EXPECT_EQ(wrestool_extract(setup, key, scratch),
                  wrestool_extract(scratch / "stub.exe", key, scratch))
            << key;
    }
    EXPECT_TRUE(wrestool_extract(setup, payload_key, scratch) == container);

    const Bytes image = read_bytes(setup);
    size_t offset = 0;
    size_t size = 0;
    std::string error;
    ASSERT_EQ(locate_payload_resource(image, &offset, &size, &error),
              PeResourceStatus::PE_RESOURCE_FOUND)
        << error;
    // The range is exactly what the reader reported, so a wrong size fails here as surely as wrong
    // bytes.
    EXPECT_TRUE(Bytes(image.begin() + offset, image.begin() + offset + size) == container);

    // A lone newline is what the script prints for an empty list of faults.
    EXPECT_EQ(pefile_layout_faults(setup, scratch), "\n");

    // The second run writes to another file name, so neither the output's name nor the moment of
    // the run may find its way into the image.
    const tool_test::Outcome again =
        run({PACK, "insert", (scratch / "payload.qmz").string(), "-o",
             (scratch / "again.exe").string(), "--stub", (scratch / "stub.exe").string()},
            scratch.path());
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(read_bytes(scratch / "again.exe") == image) << "not reproducible";

    // Only the windows build's stub is held to the image checks, which look at fields such as the
    // subsystem, the stack reserve and the load configuration.
    if (stub.real) {
        EXPECT_EQ(setup_image_faults(image), std::vector<std::string>());
        const tool_test::Outcome checked =
            run({SYSTEM_PYTHON, CHECK_IMAGE.string(), setup.string()}, scratch.path());
        EXPECT_EQ(checked.exit_code, 0) << checked.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Insert, InsertInto, ::testing::ValuesIn(stubs()),
                         [](const ::testing::TestParamInfo<Stub>& info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs each name to be unique, which is why the stubs are named
                             // without spaces.
                             return std::string(info.param.name);
                         });

// A damaged copy of a hand-built image.
using Spoil = std::function<void(pe_test::PeImage*)>;

// Writes a 32-bit value at a distance from a named part. An unknown key makes at() throw, so a
// misspelt one cannot damage the wrong place.
void put32(pe_test::PeImage* image, const std::string& key, size_t plus, uint32_t value) {
    pe_test::put_le32(&image->bytes, image->at.at(key) + plus, value);
}

pe_test::PeImage with_full_headers() {
    // No resources, and the section table moved so far down that the one
    // section header fits before the first section's data but a second one
    // would not.
    pe_test::PeImage image = pe_test::build_pe({});
    const size_t table = image.at.at("sections");
    // The first section's data begins at 0x200 and a section header takes 40 bytes. The header
    // moves to 512 - 40 - 8 = 464 and ends at 504, which leaves 8 bytes where a second header
    // would need 40.
    const size_t moved = 0x200 - 40 - 8;
    std::copy_n(image.bytes.begin() + static_cast<std::ptrdiff_t>(table), 40,
                image.bytes.begin() + static_cast<std::ptrdiff_t>(moved));
    // The old header is cleared only after it has been copied. The two places must not overlap, or
    // this would wipe part of the copy.
    std::fill_n(image.bytes.begin() + static_cast<std::ptrdiff_t>(table), 40, 0);
    // A PE file does not store the position of its section table: the table starts where the
    // optional header ends. Enlarging the size of the optional header in the COFF header is
    // therefore what moves it.
    pe_test::put_le16(&image.bytes, image.at.at("pe") + 4 + 16,
                      static_cast<uint16_t>(moved - image.at.at("optional")));
    // The "sections" key still gives the old position, so a row that uses this image must not
    // reach the table through it.
    return image;
}

// Every row must end in the same way: exit code 1, a single line on stderr with the expected
// reason, and a directory in which nothing was added or changed.
TEST(Insert, RefusesEveryStubThatCannotTakeAPayloadWithOneLine) {
    const struct {
        const char* name;
        std::function<pe_test::PeImage()> build;
        Spoil spoil;
        std::string reason;
    } rows[] = {
        {"a text file",
         [] {
             // This image has no entries in its map, so the row has no spoil function: looking up
             // any key would throw. The text is the start of a Git LFS pointer, which stands in
             // for a file whose content has not been fetched.
             pe_test::PeImage image;
             image.bytes = to_bytes("version https://git-lfs.github.com/spec/v1\n");
             return image;
         },
         nullptr, "not a PE32+ x64 image: no \"MZ\" header"},
        {"a 32-bit image", [] { return pe_test::build_pe(stub_like_resources(), true); },
         [](pe_test::PeImage* image) {
             // 0x10B is the magic of a 32-bit PE32 optional header; PE32+ has 0x20B.
             pe_test::put_le16(&image->bytes, image->at.at("optional"), 0x10B);
         },
         "not a PE32+ x64 image: the optional header is not a PE32+ one"},
        {"an ARM64 image", [] { return pe_test::build_pe(stub_like_resources(), true); },
         [](pe_test::PeImage* image) {
             // The machine is the first field of the COFF header, right behind the four-byte
             // signature.
             pe_test::put_le16(&image->bytes, image->at.at("pe") + 4, 0xAA64);
         },
         "not a PE32+ x64 image: machine 0xaa64"},
        {"cut inside the DOS header", [] { return pe_test::build_pe(stub_like_resources(), true); },
         [](pe_test::PeImage* image) { image->bytes.resize(40); }, "truncated image"},
        {"cut inside the section table",
         [] { return pe_test::build_pe(stub_like_resources(), true); },
         [](pe_test::PeImage* image) { image->bytes.resize(image->at.at("sections") + 50); },
         "truncated image: the section table runs past the end of the file"},
        {"cut inside the last section's data",
         [] { return pe_test::build_pe(stub_like_resources(), true); },
         [](pe_test::PeImage* image) { image->bytes.resize(image->bytes.size() - 100); },
         "truncated image: section .reloc has 512 bytes at"},
        {"a file alignment that would pad by gigabytes",
         [] { return pe_test::build_pe(stub_like_resources(), true); },
         [](pe_test::PeImage* image) { put32(image, "optional", 36, 0x40000000); },
         "not a PE32+ x64 image: a file alignment of 0x40000000"},
        {"headers larger than the file", [] { return pe_test::build_pe(stub_like_resources()); },
         [](pe_test::PeImage* image) { put32(image, "optional", 60, 0x7FFFFE00); },
         "truncated image: headers of 2147483136 bytes, past the end of the file"},
        {"a section name holding a newline, cut short",
         [] { return pe_test::build_pe(stub_like_resources(), true); },
         [](pe_test::PeImage* image) {
             // Byte 3 of ".reloc" is the 'l', so the name becomes ".re", a newline and "oc". The
             // report has to escape it as \x0a, or the message would break into two lines.
             image->bytes[image->at.at("reloc header") + 3] = '\n';
             // The cut makes this section's data incomplete, and that is the message which quotes
             // the section's name.
             image->bytes.resize(image->bytes.size() - 100);
         },
         "truncated image: section .re\\x0aoc has 512 bytes at"},
        {"already carries resource 201",
         [] {
             auto resources = stub_like_resources();
             resources.push_back({10, u"", 201, 0, "payload"});
             return pe_test::build_pe(resources, true);
         },
         nullptr, "the stub already carries resource 201"},
        {"already carries resource 201 in another language",
         [] {
             // The language makes no difference to the refusal. Were only the neutral one checked,
             // the result would hold 201 in two languages.
             auto resources = stub_like_resources();
             resources.push_back({10, u"", 201, 1033, "payload"});
             return pe_test::build_pe(resources, true);
         },
         nullptr, "the stub already carries resource 201"},
        {"signed", [] { return pe_test::build_pe(stub_like_resources(), true); },
         [](pe_test::PeImage* image) {
             // A certificate table behind the image: directory 4 holds its
             // file offset and size.
             const size_t at = image->bytes.size();
             image->bytes.resize(at + 16, 0);
             // Each data directory is 8 bytes long and the resource directory is number 2, so two
             // further on is number 4, the certificate table. Its position is the size of the file
             // before it grew.
             put32(image, "resource dir", 2 * 8, static_cast<uint32_t>(at));
             put32(image, "resource dir", 2 * 8 + 4, 16);
         },
         "the stub is signed"},
        {"a section after the resources that is not the relocations",
         [] { return pe_test::build_pe(stub_like_resources(), true); },
         [](pe_test::PeImage* image) {
             // With its directory cleared, .reloc is no longer known as the relocation table. It
             // is then an ordinary section behind the resources, and its contents can't be assumed
             // to survive a move.
             put32(image, "reloc dir", 0, 0);
             put32(image, "reloc dir", 4, 0);
         },
         "no room for the payload: section .reloc follows the resources and cannot move"},
        {"a data directory in the resources",
         [] { return pe_test::build_pe(stub_like_resources(), true); },
         [](pe_test::PeImage* image) {
             // Directory 6 now points 16 bytes into the resource section, which has to make way
             // for a larger one. The directory would then point at something else.
             put32(image, "debug dir", 0, image->rsrc_rva + 0x10);
             put32(image, "debug dir", 4, 28);
         },
         "no room for the payload: data directory 6 points into the sections that must move"},
        {"code holding an address in the resources",
         [] { return pe_test::build_pe(stub_like_resources(), true); },
         [](pe_test::PeImage* image) {
             // Offset 8 of .text holds the 64-bit address that the relocation table lists. Writing
             // its low half is enough, because the base 0x40000000 plus a small RVA fits in 32
             // bits. With .text at 0x1000, the message names 0x1008.
             put32(image, "text", 8,
                   static_cast<uint32_t>(pe_test::IMAGE_BASE + image->rsrc_rva + 8));
         },
         "no room for the payload: an address at 0x1008 points into the sections that must move"},
        {"bytes after the last section",
         [] { return pe_test::build_pe(stub_like_resources(), true); },
         [](pe_test::PeImage* image) { image->bytes.resize(image->bytes.size() + 100, 0xEE); },
         "no room for the payload: 100 bytes follow the last section"},
        {"no space for another section header", with_full_headers, nullptr,
         "no room for the payload: the headers have no space for another section header"},
        {"a type name past the resource directory",
         [] { return pe_test::build_pe(stub_like_resources(), true); },
         [](pe_test::PeImage* image) { put32(image, "type #0", 0, 0x8000FFF0u); },
         "malformed resource directory: a name at 0xfff0 runs past the directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Scratch scratch;
        pe_test::PeImage image = row.build();
        // A row without a spoil function holds an empty std::function, and calling that would
        // throw.
        if (row.spoil) row.spoil(&image);
        write_bytes(scratch / "stub.exe", image.bytes);
        write_bytes(scratch / "payload.qmz", payload(5000, 2));
        // The output exists beforehand, so the test can tell that a refused insertion leaves the
        // previous file alone and does not truncate or remove it.
        write_bytes(scratch / "setup.exe", to_bytes("previous release"));

        const tool_test::Outcome outcome =
            run({PACK, "insert", (scratch / "payload.qmz").string(), "-o",
                 (scratch / "setup.exe").string(), "--stub", (scratch / "stub.exe").string()},
                scratch.path());

        EXPECT_EQ(outcome.exit_code, 1) << outcome.err;
        // One newline in all means one line, with nothing printed before or after the error.
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_EQ(outcome.err.rfind("quillmarsh-pack: error: ", 0), 0u) << outcome.err;
        EXPECT_NE(outcome.err.find(row.reason), std::string::npos) << outcome.err;
        EXPECT_TRUE(read_bytes(scratch / "setup.exe") == to_bytes("previous release"));
        std::vector<std::string> names;
        // Only the three files written above may be there, so a temporary file left behind by the
        // refused run fails the test. The order of a directory listing is unspecified, hence the
        // sort.
        for (const auto& entry : fs::directory_iterator(scratch.path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"payload.qmz", "setup.exe", "stub.exe"}));
    }
}

// The report must name the missing file. Unlike the rows above, no earlier output is placed here,
// so this shows that a refusal does not create one either.
TEST(Insert, AMissingStubIsRefused) {
    Scratch scratch;
    write_bytes(scratch / "payload.qmz", payload(5000, 3));
    const tool_test::Outcome outcome =
        run({PACK, "insert", (scratch / "payload.qmz").string(), "-o",
             (scratch / "setup.exe").string(), "--stub", (scratch / "absent.exe").string()},
            scratch.path());
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_TRUE(tool_test::is_error_report(outcome));
    EXPECT_NE(outcome.err.find("absent.exe"), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(scratch / "setup.exe"));
}

// The image checks in C++ against check_image.py on setups spoiled one field
// at a time: both must refuse each, naming the same field.
TEST(ImageChecks, AgreeWithCheckImageOnEverySpoiledField) {
    if (!fs::exists(REAL_STUB)) GTEST_SKIP() << "needs the windows build's stub at " << REAL_STUB;
    Scratch scratch;
    write_bytes(scratch / "payload.qmz", payload(3000, 4));
    // The checks start from a real insertion, because the hand-built images are not held to the
    // image checks.
    ASSERT_EQ(run({PACK, "insert", (scratch / "payload.qmz").string(), "-o",
                   (scratch / "setup.exe").string(), "--stub", REAL_STUB.string()},
                  scratch.path())
                  .exit_code,
              0);
    const Bytes setup = read_bytes(scratch / "setup.exe");
    // Here PeImage is the reader's type; the builder's is always written with its namespace in
    // this file.
    PeImage pe;
    std::string error;
    ASSERT_TRUE(read_pe_image(setup.data(), setup.size(), &pe, &error)) << error;
    uint32_t load_config = 0;
    uint32_t load_config_size = 0;
    ASSERT_TRUE(pe_directory(pe, PE_LOAD_CONFIG_DIRECTORY, &load_config, &load_config_size));
    uint64_t load_config_at = 0;
    // The directory gives an RVA, while the rows below change bytes of the file, so the address is
    // translated into a file offset once.
    ASSERT_TRUE(pe_map_rva(pe, load_config, load_config_size, &load_config_at));
    const uint64_t optional = pe.optional;

    // The offsets are taken from the sound setup and hold for every copy, since each row
    // overwrites bytes in place and moves nothing. Fields are little-endian: NX_COMPAT is 0x0100,
    // so its bit is 0x01 of the second byte, and 0x20 in the third byte of the stack reserve
    // stands for 0x200000, or 2 MiB. At 0x4F lies the high byte of the DependentLoadFlags.
    const struct {
        const char* name;
        std::function<void(Bytes*)> spoil;
        const char* word;  // in the faults of both
    } rows[] = {
        {"console subsystem", [&](Bytes* b) { (*b)[optional + PE_OPT_SUBSYSTEM] = 3; },
         "subsystem"},
        {"no ASLR", [&](Bytes* b) { (*b)[optional + PE_OPT_DLL_CHARACTERISTICS] &= ~0x40; },
         "DYNAMIC_BASE"},
        {"no DEP", [&](Bytes* b) { (*b)[optional + PE_OPT_DLL_CHARACTERISTICS + 1] &= ~0x01; },
         "NX_COMPAT"},
        {"OS version 4.0", [&](Bytes* b) { (*b)[optional + PE_OPT_OS_VERSION] = 4; },
         "major OS version"},
        {"2 MiB stack", [&](Bytes* b) { (*b)[optional + PE_OPT_STACK_RESERVE + 2] = 0x20; },
         "stack reserve"},
        {"no load configuration",
         [&](Bytes* b) {
             // A data directory is an RVA and a size of four bytes each. With both at zero the
             // directory counts as absent.
             std::fill_n(b->begin() + static_cast<std::ptrdiff_t>(pe.directories +
                                                                  PE_LOAD_CONFIG_DIRECTORY * 8),
                         8, 0);
         },
         "load configuration"},
        {"DLL search not restricted", [&](Bytes* b) { (*b)[load_config_at + 0x4F] = 0; },
         "DependentLoadFlags"},
        {"stale checksum", [&](Bytes* b) { (*b)[optional + PE_OPT_CHECKSUM] ^= 1; }, "checksum"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row spoils its own copy, so the faults do not add up from row to row.
        Bytes spoiled = setup;
        row.spoil(&spoiled);
        write_bytes(scratch / "spoiled.exe", spoiled);
        // Changing a field can also leave the stored checksum stale, so a row may cause more than
        // one fault. That is why the word is searched for in the joined text and the list is not
        // compared as a whole.
        const std::vector<std::string> faults = setup_image_faults(spoiled);
        std::string ours;
        for (const std::string& fault : faults) ours += fault + "\n";
        const tool_test::Outcome theirs =
            run({SYSTEM_PYTHON, CHECK_IMAGE.string(), (scratch / "spoiled.exe").string()},
                scratch.path());
        // Exit code 1 is asked for, not merely a nonzero one, so that a script which ends in some
        // other way does not count as a refusal.
        EXPECT_EQ(theirs.exit_code, 1) << theirs.err;
        EXPECT_NE(theirs.err.find(row.word), std::string::npos) << theirs.err;
        EXPECT_NE(ours.find(row.word), std::string::npos) << ours;
    }
}

}  // namespace
