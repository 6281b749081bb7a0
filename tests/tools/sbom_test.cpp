// The JSON text the tools write, and the bill of materials of setups made
// here from hand-built stubs: its fixed fields, its refusals and the check
// that a document describes a setup. The end-to-end test with the released
// setup, the CycloneDX schema and Python's json is tests/release/sbom_test.py.

#include "tools/common/sbom.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "payload/payload_header.h"
#include "tests/archive/tar_fixture.h"
#include "tests/common/test_files.h"
#include "tests/tools/pe_builder.h"
#include "tools/common/bootstrap_texts.h"
#include "tools/common/bootstrapper_digest.h"
#include "tools/common/json_text.h"
#include "tools/common/pack.h"
#include "tools/common/setup_verify.h"
#include "tools/common/sha256.h"
#include "tools/common/stub.h"

namespace {

TEST(JsonQuoteTest, EscapesExactlyWhatJsonRequires) {
    const struct {
        const char* name;
        // A std::string and not a char pointer, because a row with a NUL inside must carry its
        // length; read as a C string, "a\0b" would end after the a.
        std::string text;
        std::string want;
    } rows[] = {
        {"plain", "Quillmarsh/a b.txt", "\"Quillmarsh/a b.txt\""},
        {"empty", "", "\"\""},
        {"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
        {"backslash", "C:\\dir\\", "\"C:\\\\dir\\\\\""},
        {"short escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {"other control characters", std::string("\x01\x1f\x0b", 3), "\"\\u0001\\u001f\\u000b\""},
        {"NUL inside", std::string("a\0b", 3), "\"a\\u0000b\""},
        {"slash and DEL kept", "a/b\x7f", "\"a/b\x7f\""},
        {"two-byte UTF-8 kept",
         "donn\xc3\xa9"
         "es",
         "\"donn\xc3\xa9"
         "es\""},
        {"three-byte UTF-8 kept", "\xe2\x98\x83", "\"\xe2\x98\x83\""},
        {"four-byte UTF-8 kept", "\xf0\x9f\x93\xa6", "\"\xf0\x9f\x93\xa6\""},
        {"a stray byte",
         "a\xff"
         "b",
         "\"a\\ufffdb\""},
        {"a cut sequence before a good one",
         "\xe2\x98"
         "\xc3\xa9",
         "\"\\ufffd\\ufffd\xc3\xa9\""},
        {"an overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"an encoded surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
    };
    for (const auto& row : rows) EXPECT_EQ(json_quote(row.text), row.want) << row.name;
}

// The document is compared whole, so indentation, commas and the final newline are all fixed. "z"
// is added before "a" to show that members are not sorted, and the number is the largest uint64_t,
// which would lose digits if it went through a double.
TEST(JsonDocumentTest, OneMemberALineInTheOrderAdded) {
    JsonValue root = json_object();
    json_add(&root, "z", json_string("first"));
    json_add(&root, "a", json_number(18446744073709551615u));
    json_add(&root, "empty list", json_array());
    json_add(&root, "empty object", json_object());
    // The list goes into the root while still empty and is filled through the returned pointer, as
    // is the object pushed into it below. The expected text holds only if those pointers refer to
    // the stored values and not to the arguments.
    JsonValue* list = json_add(&root, "list", json_array());
    json_push(list, json_string("x\"y"));
    JsonValue* inner = json_push(list, json_object());
    json_add(inner, "k", json_string("v"));
    EXPECT_EQ(json_document(root),
              "{\n"
              "  \"z\": \"first\",\n"
              "  \"a\": 18446744073709551615,\n"
              "  \"empty list\": [],\n"
              "  \"empty object\": {},\n"
              "  \"list\": [\n"
              "    \"x\\\"y\",\n"
              "    {\n"
              "      \"k\": \"v\"\n"
              "    }\n"
              "  ]\n"
              "}\n");
}

// The rows sit on edges where date arithmetic slips. 4107542399 and 4107542400 are neighbouring
// seconds that go from 28 February straight to 1 March 2100, and 253402300799 is the last second
// that a four-digit year can hold, so the next one is refused.
TEST(SbomTimestampTest, CalendarDatesInUtc) {
    const struct {
        uint64_t seconds;
        const char* want;  // nullptr: refused
    } rows[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},  // a leap day in a year divisible by 400
        {951868799, "2000-02-29T23:59:59Z"},
        {1700000000, "2023-11-14T22:13:20Z"},
        {4107542399, "2100-02-28T23:59:59Z"},  // 2100 is no leap year
        {4107542400, "2100-03-01T00:00:00Z"},
        {8589934591, "2242-03-16T12:56:31Z"},  // the largest octal tar time
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, nullptr},
        {UINT64_MAX, nullptr},
    };
    for (const auto& row : rows) {
        std::string text = "untouched";
        const bool ok = sbom_timestamp(row.seconds, &text);
        // The row's want doubles as the expected result: a null pointer means that the call must
        // return false, and the text is then not compared.
        EXPECT_EQ(ok, row.want != nullptr) << row.seconds;
        if (ok && row.want != nullptr) EXPECT_EQ(text, row.want) << row.seconds;
    }
}

// The UUID takes the first 32 of the digest's 64 hex digits. The 13th digit is replaced by the
// version, 8, and the top two bits of the 17th are set to binary 10, so 0 becomes 8 and f becomes
// b. In the third row the 13th digit turns from 4 to 8, while the 17th is already 8 and stays.
TEST(SbomSerialNumberTest, VersionEightAndTheRfcVariantOverTheDigest) {
    const struct {
        std::string digest;
        const char* want;
    } rows[] = {
        {std::string(64, '0'), "urn:uuid:00000000-0000-8000-8000-000000000000"},
        {std::string(64, 'f'), "urn:uuid:ffffffff-ffff-8fff-bfff-ffffffffffff"},
        {"780bc00c59214b2b8e0bc1d86f1b4bae05d54333b1af9567197712467984323b",
         "urn:uuid:780bc00c-5921-8b2b-8e0b-c1d86f1b4bae"},
    };
    for (const auto& row : rows) EXPECT_EQ(sbom_serial_number(row.digest), row.want);
}

// --- setups made here ---------------------------------------------------------

// A stub with a resource and base relocations, as the writer needs;
// `text_byte` changes one byte of its code.
std::vector<uint8_t> make_stub(uint8_t text_byte = 0) {
    pe_test::PeImage image = pe_test::build_pe({{3, u"", 1, 1033, std::string(64, 'i')}}, true);
    // The 64-bit address that the relocation fixes up fills bytes 8 to 15 of .text, so byte 16 is
    // the first one behind it and can change without disturbing the fix-up. The default of 0
    // leaves the image as built.
    image.bytes[image.at["text"] + 16] ^= text_byte;
    return image.bytes;
}

// A tar entry whose header carries mtime (12 octal digits, or base-256 when
// it needs more).
std::string dated(std::string entry, uint64_t mtime) {
    std::string field(12, '\0');
    // Eleven octal digits hold 33 bits, so 2^33 - 1 = 8589934591 is the largest time written this
    // way. The loop fills positions 10 down to 0 with the lowest digit last, and position 11 keeps
    // its NUL.
    if (mtime < (uint64_t{1} << 33)) {
        for (int i = 10; i >= 0; --i, mtime >>= 3) field[i] = static_cast<char>('0' + (mtime & 7));
    } else {
        // The high bit of the first byte marks a base-256 number. The value follows big-endian in
        // the last eight bytes, room for a whole uint64_t, and bytes 1 to 3 stay zero.
        field[0] = static_cast<char>(0x80);
        for (int i = 11; i >= 4; --i, mtime >>= 8) field[i] = static_cast<char>(mtime & 0xFF);
    }
    // The offset counts from the start of the string, so the entry must begin with the header that
    // is to be dated.
    entry.replace(TAR_MTIME_OFFSET, 12, field);
    return entry;
}

// A setup together with the stub it was built from and the document made for the two. Both inputs
// are kept because make_sbom and sbom_matches take the stub beside the setup.
struct Made {
    std::vector<uint8_t> stub;
    std::vector<uint8_t> setup;
    std::string document;
};

// Packs the tar bytes into a container and joins that to the stub. The checks are EXPECT and not
// ASSERT because a fatal assertion can only stand in a function that returns void; after a failure
// the caller still gets whatever setup holds.
std::vector<uint8_t> setup_around(const std::vector<uint8_t>& stub, const std::string& archive) {
    std::vector<uint8_t> container;
    std::vector<uint8_t> setup;
    std::string error;
    PackOptions options;
    options.preset = 0;
    EXPECT_TRUE(make_container(std::vector<uint8_t>(archive.begin(), archive.end()), options,
                               &container, &error))
        << error;
    EXPECT_TRUE(make_setup(stub, container, &setup, &error)) << error;
    return setup;
}

// Content for the archive member that has no version details to read. The digest test hashes this
// same constant, so the archive and the expectation cannot drift apart.
const std::string INSTALLER_TEXT = "not a program, only bytes";

// Two directories, a program with version details and a plain file with a non-ASCII name, all with
// the same mtime. That time is what the document's timestamp shows: 1700000000 becomes
// 2023-11-14T22:13:20Z.
std::string release_like_archive(uint64_t mtime) {
    using namespace tar_test;
    return dated(directory("Quillmarsh/"), mtime) +
           dated(
               entry("Quillmarsh/Quillmarsh.exe", test_files::read_file(QUILLMARSH_VERSION_SAMPLE)),
               mtime) +
           dated(directory("Quillmarsh/sub/"), mtime) +
           dated(entry("Quillmarsh/sub/r\xc3\xa9sum\xc3\xa9.txt", INSTALLER_TEXT), mtime) +
           end_of_archive();
}

Made made_with(uint64_t mtime) {
    Made made;
    made.stub = make_stub();
    made.setup = setup_around(made.stub, release_like_archive(mtime));
    std::string error;
    EXPECT_TRUE(make_sbom(made.setup, made.stub, &made.document, &error)) << error;
    return made;
}

TEST(MakeSbomTest, NamesTheSetupTheStubAndEveryFileWithItsDigest) {
    const Made made = made_with(1700000000);
    const std::string& doc = made.document;
    const std::string sample = test_files::read_file(QUILLMARSH_VERSION_SAMPLE);
    // Each item is one or more complete lines with their indentation, which ties a value to its
    // depth in the document. Items that span several lines also tie a name to the version and
    // publisher beside it.
    const std::vector<std::string> lines = {
        "  \"serialNumber\": \"" + sbom_serial_number(sha256_hex(made.setup)) + "\",",
        "    \"timestamp\": \"2023-11-14T22:13:20Z\",",
        "          \"name\": \"" + std::string(SBOM_TOOL_NAME) + "\",",
        // The setup's version is its installer's ProductVersion.
        "      \"name\": \"Quillmarsh Setup\",\n      \"version\": \"2.5\",",
        "          \"content\": \"" + sha256_hex(made.setup) + "\"",
        "          \"content\": \"" + sha256_hex(made.stub) + "\"",
        "      \"name\": \"Quillmarsh/Quillmarsh.exe\",\n      \"version\": \"2.5.0.7\",\n"
        "      \"publisher\": \"Quote \\\"q\\\", back\\\\slash\\tand tab\",",
        "          \"content\": \"" +
            sha256_hex(reinterpret_cast<const uint8_t*>(sample.data()), sample.size()) + "\"",
        "          \"value\": \"\u00dcn\u00efc\u00f8d\u00e9 \u2603 Sample\"",
        "      \"bom-ref\": \"file:Quillmarsh/sub/r\xc3\xa9sum\xc3\xa9.txt\",",
        "          \"content\": \"" +
            sha256_hex(reinterpret_cast<const uint8_t*>(INSTALLER_TEXT.data()),
                       INSTALLER_TEXT.size()) +
            "\"",
    };
    for (const std::string& line : lines) {
        // The newlines around the item keep it from matching inside a longer line. They also mean
        // that a trailing comma, or its absence, has to agree.
        EXPECT_NE(doc.find("\n" + line + "\n"), std::string::npos) << line << "\n" << doc;
    }
    // Directories are no components; the stub has no version block here.
    EXPECT_EQ(doc.find("\"Quillmarsh/sub\""), std::string::npos);
    // The archive names its directories with a trailing slash, so that spelling is ruled out as
    // well. The closing quote in the pattern keeps the file below the directory from matching.
    EXPECT_EQ(doc.find("\"Quillmarsh/sub/\""), std::string::npos);
}

// Each call builds its stub, archive and setup afresh, so equal documents show that neither the
// clock nor anything random enters at any step. One second more in the archive's times moves the
// stamp from :20 to :21.
TEST(MakeSbomTest, TheSameSetupGivesTheSameBytesAndAnotherTimeAnotherStamp) {
    const Made first = made_with(1700000000);
    const Made again = made_with(1700000000);
    const Made later = made_with(1700000001);
    EXPECT_EQ(first.document, again.document);
    EXPECT_NE(later.document.find("\"timestamp\": \"2023-11-14T22:13:21Z\""), std::string::npos);
}

// The bootstrapper digest of an image, which must have one.
std::string digest_of(const std::vector<uint8_t>& image) {
    std::string digest;
    std::string error;
    EXPECT_TRUE(bootstrapper_digest(image, &digest, &error)) << error;
    return digest;
}

// Which bootstrapper each carries, as the refusal of another stub words it.
std::string bootstrappers(const std::vector<uint8_t>& setup, const std::vector<uint8_t>& stub) {
    return "the setup's bootstrapper is sha256 " + digest_of(setup) + ", the stub's is sha256 " +
           digest_of(stub);
}

// The file offset of the certificate table's data directory entry: the
// fifth, after the PE32+ optional header's fixed fields.
size_t certificate_entry(const std::vector<uint8_t>& image) {
    // The offset of the PE signature is stored little-endian at 0x3C. Its low two bytes are enough
    // for an image whose signature lies below 64 KiB, as in the small ones built here.
    const size_t pe = image[0x3C] | image[0x3D] << 8;
    // The signature takes 4 bytes, the COFF header 20 and the fixed fields 112; four directory
    // entries of 8 bytes come before the wanted one. The entry thus lies 168 bytes past the
    // signature.
    return pe + 4 + 20 + 112 + 4 * 8;
}

TEST(MakeSbomTest, Refusals) {
    using namespace tar_test;
    const std::vector<uint8_t> stub = make_stub();
    const std::vector<uint8_t> good = setup_around(stub, release_like_archive(0));
    std::vector<uint8_t> changed = good;
    // The row that uses this copy expects the verdict for a differing stub, so the flipped last
    // byte must count towards the setup's bootstrapper digest.
    changed[changed.size() - 1] ^= 1;
    std::vector<uint8_t> bad_table = good;
    // A table that starts past the end of the file.
    pe_test::put_le32(&bad_table, certificate_entry(bad_table),
                      static_cast<uint32_t>(bad_table.size() + 8));
    // The second half of the entry is the table's size. With 16 here the entry claims a real table
    // instead of being empty.
    pe_test::put_le32(&bad_table, certificate_entry(bad_table) + 4, 16);
    const struct {
        const char* name;
        std::vector<uint8_t> setup;
        std::vector<uint8_t> stub;
        SbomVerdict verdict;
        std::string want;  // write_sbom's error, or how it starts
    } rows[] = {
        {"another stub", good, make_stub(0x5A), SbomVerdict::SBOM_STUB_DIFFERS,
         bootstrappers(good, make_stub(0x5A))},
        {"a byte of the setup changed", changed, stub, SbomVerdict::SBOM_STUB_DIFFERS,
         bootstrappers(changed, stub)},
        {"the stub itself, no payload", stub, stub, SbomVerdict::SBOM_SETUP_REFUSED,
         PAYLOAD_MISSING_MESSAGE},
        {"a certificate table past the end", bad_table, stub, SbomVerdict::SBOM_SETUP_REFUSED,
         "the certificate table is malformed: "},
        {"an archive with a link", setup_around(stub, entry("a", "", '2') + end_of_archive()), stub,
         SbomVerdict::SBOM_SETUP_REFUSED, "archive rejected: header at 0: "},
        {"a file time past the year 9999",
         setup_around(stub, dated(entry("a", "x"), 253402300800) + end_of_archive()), stub,
         SbomVerdict::SBOM_SETUP_REFUSED,
         "the archive's file time 253402300800 lies past the year 9999"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both calls below get this same string, and the check at the end of the loop shows that
        // neither refusal wrote to it.
        std::string document = "untouched";
        std::string error;
        // write_sbom tells the kinds of refusal apart by its verdict, whereas make_sbom returns
        // only false and leaves the difference to the wording of its error.
        EXPECT_EQ(write_sbom(row.setup, row.stub, &document, &error), row.verdict);
        // Cutting the error to the length of want lets a row give either the whole message or just
        // its start. An error shorter than want is compared as it is and fails.
        EXPECT_EQ(error.substr(0, row.want.size()), row.want) << error;
        // make_sbom puts the words of the refusal before which bootstrapper
        // each carries.
        const std::string prefix =
            row.verdict == SbomVerdict::SBOM_STUB_DIFFERS ? std::string(STUB_DIFFERS) + ": " : "";
        EXPECT_FALSE(make_sbom(row.setup, row.stub, &document, &error));
        EXPECT_EQ(error.substr(0, prefix.size() + row.want.size()), prefix + row.want) << error;
        EXPECT_EQ(document, "untouched");
    }
}

// A setup and its bare stub must give the same digest although the setup also carries a payload;
// this is what lets a document name the bootstrapper independently of the files packed with it.
TEST(MakeSbomTest, TheBootstrapperCarriesTheDigestThatTheSetupAndTheStubGive) {
    const Made made = made_with(1700000000);
    const std::string digest = digest_of(made.stub);
    EXPECT_EQ(digest_of(made.setup), digest);
    // Name and value are matched as one run of text, so the digest has to belong to this property
    // and not merely occur somewhere in the document.
    const std::string property = "          \"name\": \"" +
                                 std::string(BOOTSTRAPPER_DIGEST_PROPERTY) +
                                 "\",\n          \"value\": \"" + digest + "\"\n";
    const size_t bootstrapper = made.document.find("\"bom-ref\": \"bootstrapper\"");
    const size_t at = made.document.find(property);
    ASSERT_NE(at, std::string::npos) << made.document;
    // In the bootstrapper's component, before the first file's.
    EXPECT_LT(bootstrapper, at);
    EXPECT_LT(at, made.document.find("\"bom-ref\": \"file:"));
    // Another build of the stub is another bootstrapper, in the document too.
    const std::vector<uint8_t> other = make_stub(0x5A);
    std::string document;
    std::string error;
    ASSERT_TRUE(
        make_sbom(setup_around(other, release_like_archive(1700000000)), other, &document, &error))
        << error;
    EXPECT_NE(digest_of(other), digest);
    EXPECT_NE(document.find("\"value\": \"" + digest_of(other) + "\""), std::string::npos);
    // The whole document is searched, so the first stub's digest may not remain in any field once
    // the setup is made around the other stub.
    EXPECT_EQ(document.find(digest), std::string::npos);
}

// The lines of text, each with its newline.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        // The extra character keeps the newline with its line, so joining all the lines gives back
        // the document byte for byte.
        lines.push_back(text.substr(at, end - at + 1));
        at = end + 1;
    }
    return lines;
}

TEST(SbomMatchesTest, NamesTheFirstLineThatDiffers) {
    const Made made = made_with(1700000000);
    const std::vector<std::string> lines = split_lines(made.document);
    const auto joined = [&](size_t from, size_t to) {
        std::string text;
        for (size_t i = from; i < to; ++i) text += lines[i];
        return text;
    };
    const std::string prefix = "the bill of materials does not describe this setup: ";
    const struct {
        const char* name;
        std::string document;
        std::string want;  // empty: it matches
    } rows[] = {
        {"the same document", made.document, ""},
        {"a later timestamp",
         joined(0, 6) + "    \"timestamp\": \"2023-11-14T22:13:21Z\",\n" + joined(7, lines.size()),
         prefix + "line 7: the document has \"    \\\"timestamp\\\": "
                  "\\\"2023-11-14T22:13:21Z\\\",\", this setup gives \"    \\\"timestamp\\\": "
                  "\\\"2023-11-14T22:13:20Z\\\",\""},
        {"the last line left out", joined(0, lines.size() - 1),
         prefix + "line " + std::to_string(lines.size()) +
             ": the document has nothing, this setup gives \"}\""},
        {"a line added", made.document + "\n",
         prefix + "line " + std::to_string(lines.size() + 1) +
             ": the document has \"\", this setup gives nothing"},
        {"no final newline", made.document.substr(0, made.document.size() - 1),
         prefix + "the documents end differently"},
        {"empty", "", prefix + "line 1: the document has nothing, this setup gives \"{\""},
    };
    for (const auto& row : rows) {
        std::string why;
        // An empty want stands for a match, so it supplies the expected result too. The reason is
        // compared only for rows that must be refused.
        EXPECT_EQ(sbom_matches(made.setup, made.stub, row.document, &why), row.want.empty())
            << row.name;
        if (!row.want.empty()) EXPECT_EQ(why, row.want) << row.name;
    }
    std::string why;
    // The document does describe this setup, yet the call must fail because the stub is another
    // one. The reason is then the stub refusal that make_sbom words, without the prefix used for
    // differing lines.
    EXPECT_FALSE(sbom_matches(made.setup, make_stub(0x5A), made.document, &why));
    EXPECT_EQ(why, std::string(STUB_DIFFERS) + ": " + bootstrappers(made.setup, make_stub(0x5A)));
}

}  // namespace
