// The bootstrapper digest: one for a stub and every setup made from it,
// whatever the payload and whether signed or not, and another for any change
// to what the bootstrapper is made of. The writer's replace_payload, on
// which the digest rests, must give a setup's bytes back from the stub and
// from any setup made from it. On hand-built stubs, and on the windows
// build's stub when it is there.

#include "tools/common/bootstrapper_digest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/platform/posix_scratch.h"
#include "tests/tools/pe_builder.h"
#include "tests/tools/signing_fixture.h"
#include "tools/common/pe_reader.h"
#include "tools/common/pe_writer.h"
#include "tools/common/sha256.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string REAL_STUB = QUILLMARSH_STUB;

// Resources like the real stub's: icon, group icon, version, manifest, and
// an RCDATA neighbour of the payload.
std::vector<pe_test::Resource> stub_resources() {
    return {
        {3, u"", 1, 1033, std::string(700, 'i')},
        {14, u"", 101, 1033, std::string(20, 'g')},
        {16, u"", 1, 1033, std::string(333, 'v')},
        {24, u"", 1, 1033, "<assembly/>"},
        {10, u"", 300, 0, "above 201"},
    };
}

struct Stub {
    std::string name;
    Bytes bytes;
};

// Stubs of every shape the writer takes: with and without resources, with
// and without base relocations behind them; the real one when it is built.
std::vector<Stub> stubs() {
    std::vector<Stub> all = {
        {"resources and relocations", pe_test::build_pe(stub_resources(), true).bytes},
        {"resources, no relocations", pe_test::build_pe(stub_resources(), false).bytes},
        {"relocations, no resources", pe_test::build_pe({}, true).bytes},
        {"neither resources nor relocations", pe_test::build_pe({}, false).bytes},
    };
    const Bytes real = test_files::read_bytes(REAL_STUB);
    if (real.empty()) {
        GTEST_LOG_(INFO) << "no stub at " << REAL_STUB << ": the real stub's rows are left out";
    } else {
        all.push_back({"the windows build's stub", real});
    }
    return all;
}

// Payloads of sizes that fall on and between the alignments.
std::vector<Bytes> containers() {
    std::vector<Bytes> all;
    for (const size_t size : {1, 7, 512, 4096, 70001}) {
        Bytes bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + size);
        all.push_back(bytes);
    }
    return all;
}

Bytes inserted(const Bytes& stub, const Bytes& container) {
    Bytes setup;
    std::string error;
    EXPECT_TRUE(insert_payload(stub, container, &setup, &error)) << error;
    return setup;
}

std::string digest_of(const Bytes& image) {
    std::string digest;
    std::string error;
    EXPECT_TRUE(bootstrapper_digest(image, &digest, &error)) << error;
    return digest;
}

TEST(ReplacePayloadTest, GivesFromASetupWhatTheStubGives) {
    for (const Stub& stub : stubs()) {
        SCOPED_TRACE(stub.name);
        const std::vector<Bytes> payloads = containers();
        for (const Bytes& first : payloads) {
            const Bytes setup = inserted(stub.bytes, first);
            for (const Bytes& second : payloads) {
                Bytes from_setup;
                Bytes from_stub;
                std::string error;
                ASSERT_TRUE(replace_payload(setup, second, &from_setup, &error)) << error;
                ASSERT_TRUE(replace_payload(stub.bytes, second, &from_stub, &error)) << error;
                EXPECT_EQ(from_setup, inserted(stub.bytes, second))
                    << first.size() << " then " << second.size() << " bytes";
                EXPECT_EQ(from_stub, from_setup);
            }
            // The empty payload, which only replace_payload takes, and which
            // a reader then finds empty.
            Bytes emptied;
            std::string error;
            ASSERT_TRUE(replace_payload(setup, {}, &emptied, &error)) << error;
            size_t offset = 0;
            size_t size = 0;
            EXPECT_EQ(locate_payload_resource(emptied, &offset, &size, &error),
                      PeResourceStatus::PE_RESOURCE_EMPTY);
        }
        Bytes refused;
        std::string error;
        EXPECT_FALSE(insert_payload(stub.bytes, {}, &refused, &error));
        EXPECT_EQ(error.rfind("no room for the payload: a resource holds 1 to ", 0), 0u) << error;
    }
}

TEST(BootstrapperDigestTest, AStubAndItsSetupsGiveOneDigest) {
    for (const Stub& stub : stubs()) {
        SCOPED_TRACE(stub.name);
        const std::string digest = digest_of(stub.bytes);
        EXPECT_EQ(digest.size(), 64u);
        // Not the file's own hash: the empty payload is in the digest's image.
        EXPECT_NE(digest, sha256_hex(stub.bytes));
        for (const Bytes& container : containers()) {
            const Bytes setup = inserted(stub.bytes, container);
            EXPECT_EQ(digest_of(setup), digest) << container.size() << " bytes";
            Bytes wrong_checksum = setup;
            wrong_checksum[signing_test::checksum_field(setup)] ^= 0x5A;
            EXPECT_EQ(digest_of(wrong_checksum), digest) << container.size() << " bytes";
        }
    }
}

class SignedBootstrapperTest : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why;
        if (!signing_test::have_signing_tools(&why)) GTEST_SKIP() << why;
        ASSERT_TRUE(signing_test::make_signer(scratch_.path(), 30, &signer_));
    }
    posix_scratch::ScratchDirectory scratch_;
    signing_test::Signer signer_;
};

TEST_F(SignedBootstrapperTest, TheSignatureIsLeftOut) {
    for (const Stub& stub : stubs()) {
        SCOPED_TRACE(stub.name);
        const Bytes setup = inserted(stub.bytes, containers()[2]);
        for (const char* algorithm : {"sha256", "sha512"}) {
            const Bytes signed_setup = signing_test::sign_bytes(signer_, setup, {"-h", algorithm});
            ASSERT_FALSE(signed_setup.empty()) << "osslsigncode did not sign";
            EXPECT_EQ(digest_of(signed_setup), digest_of(stub.bytes)) << algorithm;
        }
    }
}

// A change to a hand-built stub, at the offsets the builder gives.
struct Change {
    const char* name;
    std::function<void(pe_test::PeImage*)> make;
};

TEST(BootstrapperDigestTest, EveryPartOfTheBootstrapperEntersIt) {
    const auto field = [](pe_test::PeImage* image, const std::string& key, size_t plus,
                          uint8_t flip) { image->bytes.at(image->at.at(key) + plus) ^= flip; };
    const Change changes[] = {
        {"a byte of code", [&](pe_test::PeImage* i) { field(i, "text", 1, 0x90); }},
        {"the entry point", [&](pe_test::PeImage* i) { field(i, "optional", 16, 0x01); }},
        {"the COFF time stamp", [&](pe_test::PeImage* i) { field(i, "pe", 8, 0x01); }},
        {"a byte of the DOS header", [](pe_test::PeImage* i) { i->bytes.at(2) ^= 0x01; }},
        {"the code section's flags", [&](pe_test::PeImage* i) { field(i, "sections", 39, 0x80); }},
        {"a byte of the version block",
         [&](pe_test::PeImage* i) { field(i, "bytes 16/1/1033", 5, 0x01); }},
        {"the manifest's language",
         [&](pe_test::PeImage* i) { field(i, "lang 24/1/1033", 0, 0x01); }},
        {"the icon's code page", [&](pe_test::PeImage* i) { field(i, "data 3/1/1033", 8, 0x01); }},
        {"a base relocation's offset",
         [](pe_test::PeImage* i) {
             const size_t relocations = i->bytes[i->at.at("reloc header") + 20] |
                                        i->bytes[i->at.at("reloc header") + 21] << 8;
             i->bytes.at(relocations + 8) ^= 0x08;
         }},
    };
    const pe_test::PeImage original = pe_test::build_pe(stub_resources(), true);
    const std::string digest = digest_of(original.bytes);
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        pe_test::PeImage changed = original;
        change.make(&changed);
        ASSERT_NE(changed.bytes, original.bytes);
        const std::string other = digest_of(changed.bytes);
        EXPECT_NE(other, digest);
        // The changed stub is a bootstrapper of its own, which its setups
        // name.
        EXPECT_EQ(digest_of(inserted(changed.bytes, containers()[1])), other);
    }
}

TEST(BootstrapperDigestTest, AnImageTheWriterCannotTakeApartHasNone) {
    Bytes signed_past_end = pe_test::build_pe(stub_resources(), true).bytes;
    // A certificate table that starts past the end of the file.
    const size_t directory = 0x40 + 4 + 20 + 112 + 4 * 8;
    pe_test::put_le32(&signed_past_end, directory,
                      static_cast<uint32_t>(signed_past_end.size() + 8));
    pe_test::put_le32(&signed_past_end, directory + 4, 16);
    Bytes after_the_relocations = pe_test::build_pe(stub_resources(), true).bytes;
    after_the_relocations.resize(after_the_relocations.size() + 100, 0x77);
    const struct {
        const char* name;
        Bytes image;
        const char* error;  // how the reason starts
    } rows[] = {
        {"not an executable", Bytes(600, 'x'), "malformed executable: "},
        {"a 32-bit machine",
         [] {
             Bytes image = pe_test::build_pe({}, true).bytes;
             pe_test::put_le16(&image, 0x40 + 4, 0x14C);
             return image;
         }(),
         "not a PE32+ x64 image: machine 0x14c"},
        {"a certificate table past the end", signed_past_end, "the certificate table "},
        {"bytes after the last section", after_the_relocations,
         "no room for the payload: 100 bytes follow the last section"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string digest = "untouched";
        std::string error;
        EXPECT_FALSE(bootstrapper_digest(row.image, &digest, &error));
        EXPECT_EQ(error.rfind(row.error, 0), 0u) << error;
        EXPECT_EQ(digest, "untouched");
    }
}

}  // namespace
