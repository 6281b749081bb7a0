// The checks after any signer, against real signatures: osslsigncode signs
// setups with a certificate made for the test, then each fault a signer or
// an attacker can leave is made on the bytes and must get its one verdict
// line, both from the signed file alone and against the unsigned setup.
// Runs on a hand-built image and, when the windows build is there, on a
// real setup made from its stub.

#include "tools/common/authenticode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "payload/payload_header.h"
#include "tests/platform/posix_scratch.h"
#include "tests/tools/pe_builder.h"
#include "tests/tools/signing_fixture.h"
#include "tests/tools/tool_runner.h"
#include "tools/common/pack.h"
#include "tools/common/stub.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using signing_test::Signer;

const std::string REAL_STUB = QUILLMARSH_STUB;

struct Base {
    std::string name;
    Bytes image;
};

// A setup from the real stub around a small container, and a hand-built
// image with a code section and resources; both with a right checksum, as
// the release writes them.
std::vector<Base> bases() {
    Bytes hand_built = pe_test::build_pe({{10, u"", 201, 0, "QMZ1 payload bytes"}}, true).bytes;
    signing_test::fix_checksum(&hand_built);
    std::vector<Base> all = {{"hand-built image", hand_built}};
    const Bytes stub = tool_test::read_bytes(REAL_STUB);
    if (stub.empty()) {
        GTEST_LOG_(INFO) << "no stub at " << REAL_STUB << ": the real setup rows are left out";
        return all;
    }
    std::mt19937 generator(7);
    Bytes input(5000);
    for (uint8_t& byte : input) byte = static_cast<uint8_t>(generator() % 7);
    Bytes container;
    Bytes setup;
    std::string error;
    EXPECT_TRUE(make_container(input, PackOptions{}, &container, &error)) << error;
    EXPECT_TRUE(make_setup(stub, container, &setup, &error)) << error;
    all.push_back({"real setup", setup});
    return all;
}

class AuthenticodeTest : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why;
        if (!signing_test::have_signing_tools(&why)) GTEST_SKIP() << why;
        ASSERT_TRUE(signing_test::make_signer(scratch_.path(), 30, &signer_));
    }
    posix_scratch::ScratchDirectory scratch_;
    Signer signer_;
};

Bytes sign(const Signer& signer, const Bytes& image, const char* algorithm) {
    const Bytes signed_image = signing_test::sign_bytes(signer, image, {"-h", algorithm});
    EXPECT_FALSE(signed_image.empty()) << "osslsigncode did not sign";
    return signed_image;
}

// A byte inside the code section.
Bytes flipped(Bytes image) {
    image.at(signing_test::text_offset(image) + 16) ^= 0x01;
    return image;
}

// The image with count bytes appended.
Bytes grown(const Bytes& image, uint8_t fill, size_t count) {
    Bytes out = image;
    out.insert(out.end(), count, fill);
    return out;
}

Bytes with_le32(Bytes image, size_t at, uint32_t value) {
    pe_test::put_le32(&image, at, value);
    return image;
}

// File offsets of the table and of the checksum field in a signed image.
size_t table_offset(const Bytes& signed_image) {
    return signed_image.size() - signing_test::certificate_table(signed_image).size();
}

// One fault: the signed file made from the unsigned one, and the verdict
// line for the file alone and for the file against the unsigned setup.
struct Fault {
    const char* name;
    std::function<Bytes(const Signer&, const Bytes& unsigned_image)> make;
    const char* alone;
    const char* against_unsigned;
};

constexpr char OK[] = "covers this image";
constexpr char NONE[] = "not signed";
constexpr char SHA1_ONLY[] = "signed with SHA-1 only";
constexpr char CHANGED[] = "the signer changed the image outside the signature";
constexpr char OTHER[] = "the signature covers another image";
constexpr char MALFORMED[] = "the certificate table is malformed";

const Fault FAULTS[] = {
    {"unsigned", [](const Signer&, const Bytes& u) { return u; }, NONE, NONE},
    {"SHA-256", [](const Signer& s, const Bytes& u) { return sign(s, u, "sha256"); }, OK, OK},
    {"SHA-384", [](const Signer& s, const Bytes& u) { return sign(s, u, "sha384"); }, OK, OK},
    {"SHA-512", [](const Signer& s, const Bytes& u) { return sign(s, u, "sha512"); }, OK, OK},
    {"SHA-1 only", [](const Signer& s, const Bytes& u) { return sign(s, u, "sha1"); }, SHA1_ONLY,
     SHA1_ONLY},
    {"SHA-1 with a nested SHA-256",
     [](const Signer& s, const Bytes& u) {
         return signing_test::sign_bytes(s, sign(s, u, "sha1"), {"-nest", "-h", "sha256"});
     },
     OK, OK},
    {"a byte of .text flipped, then signed",
     [](const Signer& s, const Bytes& u) { return sign(s, flipped(u), "sha256"); }, OK, CHANGED},
    {"a byte of .text flipped after signing",
     [](const Signer& s, const Bytes& u) { return flipped(sign(s, u, "sha256")); }, OTHER, CHANGED},
    {"data appended before the table",
     [](const Signer& s, const Bytes& u) { return sign(s, grown(u, 0x5A, 8), "sha256"); }, OK,
     CHANGED},
    {"a table transplanted from another signed image",
     [](const Signer& s, const Bytes& u) {
         return signing_test::with_table(
             u, signing_test::certificate_table(sign(s, flipped(u), "sha256")));
     },
     OTHER, OTHER},
    {"the entry's length past the table's end",
     [](const Signer& s, const Bytes& u) {
         const Bytes signed_image = sign(s, u, "sha256");
         const size_t at = table_offset(signed_image);
         return with_le32(signed_image, at, read_le32(signed_image.data() + at) + 8);
     },
     MALFORMED, MALFORMED},
    {"the entry's length short of its data",
     [](const Signer& s, const Bytes& u) {
         const Bytes signed_image = sign(s, u, "sha256");
         const size_t at = table_offset(signed_image);
         return with_le32(signed_image, at, read_le32(signed_image.data() + at) - 64);
     },
     MALFORMED, MALFORMED},
    {"an entry of revision 1.0",
     [](const Signer& s, const Bytes& u) {
         Bytes signed_image = sign(s, u, "sha256");
         pe_test::put_le16(&signed_image, table_offset(signed_image) + 4, 0x0100);
         return signed_image;
     },
     MALFORMED, MALFORMED},
    {"bytes after the table",
     [](const Signer& s, const Bytes& u) { return grown(sign(s, u, "sha256"), 0, 8); }, MALFORMED,
     MALFORMED},
    {"a table that is not 8-byte aligned",
     [](const Signer& s, const Bytes& u) {
         return signing_test::with_table(u, signing_test::certificate_table(sign(s, u, "sha256")),
                                         4);
     },
     MALFORMED, MALFORMED},
    {"a wrong checksum",
     [](const Signer& s, const Bytes& u) {
         const Bytes signed_image = sign(s, u, "sha256");
         const size_t at = signing_test::checksum_field(signed_image);
         return with_le32(signed_image, at, read_le32(signed_image.data() + at) + 1);
     },
     CHANGED, CHANGED},
};

}  // namespace

TEST_F(AuthenticodeTest, EachFaultGetsItsVerdictLine) {
    for (const Base& base : bases()) {
        for (const Fault& fault : FAULTS) {
            SCOPED_TRACE(base.name + ": " + fault.name);
            const Bytes image = fault.make(signer_, base.image);
            ASSERT_FALSE(image.empty());
            EXPECT_STREQ(signature_verdict_text(check_signature(image, nullptr)), fault.alone);
            EXPECT_STREQ(signature_verdict_text(check_signed_setup(base.image, image, nullptr)),
                         fault.against_unsigned);
        }
    }
}

// What the first signature says, as openssl and the signing options made it;
// the timestamp is what the loopback authority stamped, reached over HTTP as
// a release reaches a real one.
TEST_F(AuthenticodeTest, ReadsWhatTheSignatureSays) {
    const Bytes image = bases()[0].image;
    signing_test::TimestampAuthority authority;
    std::string why;
    fs::create_directories(scratch_ / "authority");
    ASSERT_TRUE(
        signing_test::start_timestamp_authority(signer_, scratch_ / "authority", &authority, &why))
        << why;
    const struct {
        const char* name;
        std::vector<std::string> options;
        const char* algorithm;
        bool stamped;
        uint64_t count;
    } rows[] = {
        {"SHA-384, no timestamp", {"-h", "sha384"}, "SHA-384", false, 1},
        {"SHA-256, RFC 3161 timestamp", {"-h", "sha256", "-ts", authority.url}, "SHA-256", true, 1},
        {"SHA-1 first, SHA-512 nested", {"-h", "sha1"}, "SHA-1", false, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t stamped_before = signing_test::stamped_times(authority).size();
        Bytes signed_image = signing_test::sign_bytes(signer_, image, row.options);
        if (row.count == 2) {
            signed_image =
                signing_test::sign_bytes(signer_, signed_image, {"-nest", "-h", "sha512"});
        }
        ASSERT_FALSE(signed_image.empty());
        const std::vector<int64_t> stamps = signing_test::stamped_times(authority);
        ASSERT_EQ(stamps.size(), stamped_before + (row.stamped ? 1 : 0));
        SignatureInfo info;
        EXPECT_EQ(check_signature(signed_image, &info), SignatureVerdict::SIGNATURE_OK);
        EXPECT_EQ(info.digest_algorithm, row.algorithm);
        EXPECT_EQ(info.subject, signing_test::SIGNER_SUBJECT);
        EXPECT_EQ(info.valid_from, signing_test::certificate_date(signer_, "-startdate"));
        EXPECT_EQ(info.valid_to, signing_test::certificate_date(signer_, "-enddate"));
        EXPECT_EQ(info.timestamp, row.stamped ? signing_test::utc_text(stamps.back()) : "");
        EXPECT_EQ(info.signature_count, row.count);
    }
}

// Removing the signature gives back the setup as it was before signing,
// byte for byte; a table whose framing is broken is refused with a reason.
TEST_F(AuthenticodeTest, StripsTheSignatureBackToTheUnsignedSetup) {
    for (const Base& base : bases()) {
        for (const char* algorithm : {"sha256", "sha512"}) {
            SCOPED_TRACE(base.name + ", " + algorithm);
            Bytes stripped;
            std::string error;
            EXPECT_TRUE(strip_signature(sign(signer_, base.image, algorithm), &stripped, &error))
                << error;
            EXPECT_TRUE(stripped == base.image);
        }
        Bytes same;
        std::string error;
        EXPECT_TRUE(strip_signature(base.image, &same, &error) && same == base.image);
        const Bytes broken = grown(sign(signer_, base.image, "sha256"), 0, 8);
        EXPECT_FALSE(strip_signature(broken, &same, &error));
        EXPECT_NE(error.find("certificate table"), std::string::npos) << error;
    }
}
