// The checks after any signer, against real signatures: osslsigncode signs
// setups with a certificate made for the test, timestamped by a loopback
// authority where a row asks, then each fault a signer or an attacker can
// leave is made on the bytes (or, for the mathematics, in the signature that
// libcrypto decodes) and must get its one verdict line, both from the signed
// file alone and against the unsigned setup.
// Runs on a hand-built image and, when the windows build is there, on a
// real setup made from its stub.

#include "tools/common/authenticode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "payload/payload_header.h"
#include "tests/platform/posix_scratch.h"
#include "tests/tools/pe_builder.h"
#include "tests/tools/signature_faults.h"
#include "tests/tools/signing_fixture.h"
#include "tests/tools/tool_runner.h"
#include "tools/common/osslsigncode.h"
#include "tools/common/pack.h"
#include "tools/common/stub.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using signature_faults::Field;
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

    // The loopback authority, started once a test needs it.
    const std::string& timestamp_url() {
        if (authority_.url.empty()) {
            std::string why;
            EXPECT_TRUE(signing_test::start_timestamp_authority(signer_, scratch_ / "authority",
                                                                &authority_, &why))
                << why;
        }
        return authority_.url;
    }

    posix_scratch::ScratchDirectory scratch_;
    Signer signer_;
    signing_test::TimestampAuthority authority_;
};

// What the faults are made with: the signer, and the authority's address.
struct Maker {
    const Signer& signer;
    std::string timestamp_url;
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

// The image signed with SHA-256 and timestamped by the loopback authority.
Bytes stamped(const Maker& maker, const Bytes& image) {
    return signing_test::sign_bytes(maker.signer, image,
                                    {"-h", "sha256", "-ts", maker.timestamp_url});
}

// A byte of field flipped in the signature of signed_image.
Bytes field_flipped(const Bytes& signed_image, Field field) {
    const size_t at = signature_faults::field_offset(signed_image, field);
    EXPECT_NE(at, 0u) << "no " << signature_faults::field_name(field);
    if (at == 0) return {};
    return signature_faults::flipped_at(signed_image, at);
}

// One fault: the signed file made from the unsigned one, and the verdict
// line for the file alone and for the file against the unsigned setup.
struct Fault {
    const char* name;
    std::function<Bytes(const Maker&, const Bytes& unsigned_image)> make;
    const char* alone;
    const char* against_unsigned;
};

constexpr char OK[] = "covers this image";
constexpr char NONE[] = "not signed";
constexpr char SHA1_ONLY[] = "signed with SHA-1 only";
constexpr char CHANGED[] = "the signer changed the image outside the signature";
constexpr char OTHER[] = "the signature covers another image";
constexpr char MALFORMED[] = "the certificate table is malformed";
constexpr char OTHER_CONTENT[] =
    "the signed message digest is not the digest of the signed content";
constexpr char NOT_VERIFIED[] = "the signer's signature does not verify";
constexpr char STAMP_NOT_VERIFIED[] = "the timestamp's signature does not verify";
constexpr char STAMP_OTHER[] = "the timestamp stamps another signature";

const Fault FAULTS[] = {
    {"unsigned", [](const Maker&, const Bytes& u) { return u; }, NONE, NONE},
    {"SHA-256", [](const Maker& m, const Bytes& u) { return sign(m.signer, u, "sha256"); }, OK, OK},
    {"SHA-384", [](const Maker& m, const Bytes& u) { return sign(m.signer, u, "sha384"); }, OK, OK},
    {"SHA-512", [](const Maker& m, const Bytes& u) { return sign(m.signer, u, "sha512"); }, OK, OK},
    {"SHA-1 only", [](const Maker& m, const Bytes& u) { return sign(m.signer, u, "sha1"); },
     SHA1_ONLY, SHA1_ONLY},
    {"SHA-1 with a nested SHA-256",
     [](const Maker& m, const Bytes& u) {
         return signing_test::sign_bytes(m.signer, sign(m.signer, u, "sha1"),
                                         {"-nest", "-h", "sha256"});
     },
     OK, OK},
    {"a byte of .text flipped, then signed",
     [](const Maker& m, const Bytes& u) { return sign(m.signer, flipped(u), "sha256"); }, OK,
     CHANGED},
    {"a byte of .text flipped after signing",
     [](const Maker& m, const Bytes& u) { return flipped(sign(m.signer, u, "sha256")); }, OTHER,
     CHANGED},
    {"data appended before the table",
     [](const Maker& m, const Bytes& u) { return sign(m.signer, grown(u, 0x5A, 8), "sha256"); }, OK,
     CHANGED},
    {"a table transplanted from another signed image",
     [](const Maker& m, const Bytes& u) {
         return signing_test::with_table(
             u, signing_test::certificate_table(sign(m.signer, flipped(u), "sha256")));
     },
     OTHER, OTHER},
    {"the entry's length past the table's end",
     [](const Maker& m, const Bytes& u) {
         const Bytes signed_image = sign(m.signer, u, "sha256");
         const size_t at = table_offset(signed_image);
         return with_le32(signed_image, at, read_le32(signed_image.data() + at) + 8);
     },
     MALFORMED, MALFORMED},
    {"the entry's length short of its data",
     [](const Maker& m, const Bytes& u) {
         const Bytes signed_image = sign(m.signer, u, "sha256");
         const size_t at = table_offset(signed_image);
         return with_le32(signed_image, at, read_le32(signed_image.data() + at) - 64);
     },
     MALFORMED, MALFORMED},
    {"an entry of revision 1.0",
     [](const Maker& m, const Bytes& u) {
         Bytes signed_image = sign(m.signer, u, "sha256");
         pe_test::put_le16(&signed_image, table_offset(signed_image) + 4, 0x0100);
         return signed_image;
     },
     MALFORMED, MALFORMED},
    {"bytes after the table",
     [](const Maker& m, const Bytes& u) { return grown(sign(m.signer, u, "sha256"), 0, 8); },
     MALFORMED, MALFORMED},
    {"a table that is not 8-byte aligned",
     [](const Maker& m, const Bytes& u) {
         return signing_test::with_table(
             u, signing_test::certificate_table(sign(m.signer, u, "sha256")), 4);
     },
     MALFORMED, MALFORMED},
    {"a wrong checksum",
     [](const Maker& m, const Bytes& u) {
         const Bytes signed_image = sign(m.signer, u, "sha256");
         const size_t at = signing_test::checksum_field(signed_image);
         return with_le32(signed_image, at, read_le32(signed_image.data() + at) + 1);
     },
     CHANGED, CHANGED},
    // The mathematics, the signer's and each timestamp's, in every signature.
    {"SHA-256, timestamped", [](const Maker& m, const Bytes& u) { return stamped(m, u); }, OK, OK},
    {"SHA-1 with a timestamped nested SHA-256",
     [](const Maker& m, const Bytes& u) {
         return signing_test::sign_bytes(m.signer, sign(m.signer, u, "sha1"),
                                         {"-nest", "-h", "sha256", "-ts", m.timestamp_url});
     },
     OK, OK},
    {"a byte flipped in the signer's signature value",
     [](const Maker& m, const Bytes& u) {
         return field_flipped(sign(m.signer, u, "sha256"), Field::SIGNER_SIGNATURE);
     },
     NOT_VERIFIED, NOT_VERIFIED},
    {"a byte flipped in the signing time",
     [](const Maker& m, const Bytes& u) {
         return field_flipped(sign(m.signer, u, "sha256"), Field::SIGNING_TIME);
     },
     NOT_VERIFIED, NOT_VERIFIED},
    {"a byte flipped in the signed message digest",
     [](const Maker& m, const Bytes& u) {
         return field_flipped(sign(m.signer, u, "sha384"), Field::MESSAGE_DIGEST);
     },
     OTHER_CONTENT, OTHER_CONTENT},
    {"a byte flipped in the signed content outside the image digest",
     [](const Maker& m, const Bytes& u) {
         return field_flipped(sign(m.signer, u, "sha256"), Field::INDIRECT_DATA);
     },
     OTHER_CONTENT, OTHER_CONTENT},
    {"attributes for other content, signed again with the key",
     [](const Maker& m, const Bytes& u) {
         return signature_faults::resigned_for_other_content(sign(m.signer, u, "sha256"),
                                                             m.signer.key);
     },
     OTHER_CONTENT, OTHER_CONTENT},
    {"a byte flipped in the timestamp token's signature value",
     [](const Maker& m, const Bytes& u) {
         return field_flipped(stamped(m, u), Field::TIMESTAMP_SIGNATURE);
     },
     STAMP_NOT_VERIFIED, STAMP_NOT_VERIFIED},
    {"the timestamp of another signature",
     [](const Maker& m, const Bytes& u) {
         return signature_faults::with_timestamp_of(sign(m.signer, u, "sha256"),
                                                    stamped(m, flipped(u)));
     },
     STAMP_OTHER, STAMP_OTHER},
    {"an Authenticode counter-signature",
     [](const Maker& m, const Bytes& u) {
         return signature_faults::with_countersignature(sign(m.signer, u, "sha256"),
                                                        m.signer.tsa_cert, m.signer.tsa_key, false);
     },
     OK, OK},
    {"a counter-signature of another signature value",
     [](const Maker& m, const Bytes& u) {
         return signature_faults::with_countersignature(sign(m.signer, u, "sha256"),
                                                        m.signer.tsa_cert, m.signer.tsa_key, true);
     },
     STAMP_OTHER, STAMP_OTHER},
    {"a byte flipped in the counter-signature's signature value",
     [](const Maker& m, const Bytes& u) {
         return field_flipped(
             signature_faults::with_countersignature(sign(m.signer, u, "sha256"), m.signer.tsa_cert,
                                                     m.signer.tsa_key, false),
             Field::COUNTERSIGNATURE);
     },
     STAMP_NOT_VERIFIED, STAMP_NOT_VERIFIED},
    {"a byte flipped in a nested signature's signer value",
     [](const Maker& m, const Bytes& u) {
         return field_flipped(signing_test::sign_bytes(m.signer, sign(m.signer, u, "sha256"),
                                                       {"-nest", "-h", "sha512"}),
                              Field::NESTED_SIGNATURE);
     },
     NOT_VERIFIED, NOT_VERIFIED},
};

}  // namespace

TEST_F(AuthenticodeTest, EachFaultGetsItsVerdictLine) {
    const Maker maker{signer_, timestamp_url()};
    for (const Base& base : bases()) {
        for (const Fault& fault : FAULTS) {
            SCOPED_TRACE(base.name + ": " + fault.name);
            const Bytes image = fault.make(maker, base.image);
            ASSERT_FALSE(image.empty());
            EXPECT_STREQ(signature_verdict_text(check_signature(image, nullptr)), fault.alone);
            EXPECT_STREQ(signature_verdict_text(check_signed_setup(base.image, image, nullptr)),
                         fault.against_unsigned);
        }
    }
}

// The version of the osslsigncode on PATH (have_signing_tools found one).
OsslsigncodeVersion osslsigncode_on_path() {
    std::string path;
    std::string error;
    OsslsigncodeVersion version;
    EXPECT_EQ(find_osslsigncode(&path, &error), OsslsigncodeStatus::FOUND) << error;
    const tool_test::Outcome outcome = tool_test::run({path, "--version"}, "/tmp");
    EXPECT_TRUE(parse_osslsigncode_version(outcome.out, &version)) << outcome.out;
    return version;
}

// osslsigncode, the peer that checks the same mathematics, agrees with each
// verdict on it, trusting exactly the test's certificates: it accepts the
// signatures our checks verify, and for each one they refuse prints its own
// line on the part that fails (its exit status says nothing of a timestamp's
// or a nested signature's failure: 2.9 still exits 0 then, which is why the
// line is read). Framing faults are left out: Windows and osslsigncode weigh
// some of them differently, and the rows above hold our lines for them.
// The rows of FAULTS that osslsigncode is asked about: counter-signatures
// or all the others. osslsigncode 2.5 (Debian 12's) words its refusals less
// exactly, and cannot read a counter-signature made here.
void expect_peer_agrees(const Maker& maker, const Bytes& image, const std::string& path,
                        const Signer& signer, bool counter_signatures) {
    const OsslsigncodeVersion peer_version = osslsigncode_on_path();
    const bool per_part = peer_version.major > 2 || peer_version.minor >= 9;
    for (const Fault& fault : FAULTS) {
        const std::string alone = fault.alone;
        const bool timestamp = alone == STAMP_NOT_VERIFIED || alone == STAMP_OTHER;
        const bool refused_signer = alone == OTHER_CONTENT || alone == NOT_VERIFIED;
        if (alone != OK && !timestamp && !refused_signer) continue;
        if ((std::string(fault.name).find("counter-signature") != std::string::npos) !=
            counter_signatures) {
            continue;
        }
        SCOPED_TRACE(fault.name);
        tool_test::write_bytes(path, fault.make(maker, image));
        const tool_test::Outcome peer =
            tool_test::run({"osslsigncode", "verify", "-CAfile", signer.cert, "-TSA-CAfile",
                            signer.tsa_cert, "-in", path},
                           std::filesystem::path(path).parent_path());
        const std::string out = "\n" + peer.out;
        if (alone == OK) {
            EXPECT_EQ(peer.exit_code, 0) << peer.out << peer.err;
            EXPECT_EQ(out.find("verification: failed"), std::string::npos) << peer.out;
        } else if (!per_part) {
            // 2.5 names the failing part less exactly, and (as 2.9 does) still
            // exits 0 when only a timestamp or a nested signature fails.
            EXPECT_TRUE(out.find("verification: failed") != std::string::npos ||
                        out.find("\nInvalid signature") != std::string::npos)
                << peer.out;
        } else if (timestamp) {
            EXPECT_NE(out.find("\nTimestamp Server Signature verification: failed"),
                      std::string::npos)
                << peer.out;
        } else {
            EXPECT_NE(out.find("\nSignature verification: failed"), std::string::npos) << peer.out;
        }
    }
}

TEST_F(AuthenticodeTest, OsslsigncodeAgreesOnTheMathematics) {
    expect_peer_agrees(Maker{signer_, timestamp_url()}, bases()[0].image, scratch_ / "peer.exe",
                       signer_, false);
}

TEST_F(AuthenticodeTest, OsslsigncodeAgreesOnCounterSignatures) {
    const OsslsigncodeVersion peer_version = osslsigncode_on_path();
    if (peer_version.major == 2 && peer_version.minor < 9) {
        GTEST_SKIP() << "osslsigncode " << osslsigncode_version_text(peer_version)
                     << " cannot read a counter-signature made here; 2.9 can";
    }
    expect_peer_agrees(Maker{signer_, timestamp_url()}, bases()[0].image, scratch_ / "peer.exe",
                       signer_, true);
}

// What the first signature says, as openssl and the signing options made it;
// the timestamp is what the loopback authority stamped, reached over HTTP as
// a release reaches a real one.
TEST_F(AuthenticodeTest, ReadsWhatTheSignatureSays) {
    const Bytes image = bases()[0].image;
    const std::string url = timestamp_url();
    ASSERT_FALSE(url.empty());
    const struct {
        const char* name;
        std::vector<std::string> options;
        const char* algorithm;
        bool stamped;
        uint64_t count;
    } rows[] = {
        {"SHA-384, no timestamp", {"-h", "sha384"}, "SHA-384", false, 1},
        {"SHA-256, RFC 3161 timestamp", {"-h", "sha256", "-ts", url}, "SHA-256", true, 1},
        {"SHA-1 first, SHA-512 nested", {"-h", "sha1"}, "SHA-1", false, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t stamped_before = signing_test::stamped_times(authority_).size();
        Bytes signed_image = signing_test::sign_bytes(signer_, image, row.options);
        if (row.count == 2) {
            signed_image =
                signing_test::sign_bytes(signer_, signed_image, {"-nest", "-h", "sha512"});
        }
        ASSERT_FALSE(signed_image.empty());
        const std::vector<int64_t> stamps = signing_test::stamped_times(authority_);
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
