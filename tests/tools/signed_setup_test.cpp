// quillmarsh-pack verify and inspect on setups that the real
// quillmarsh-release makes from a folder, signed by osslsigncode with a
// certificate made for the test: verify accepts the release's output
// whatever the encoder settings and the file time, and names the first
// difference when the folder, the stub or the signature is not the one the
// setup was made of; inspect reports what a signature says, that its
// mathematics verify (our own check, with or without osslsigncode on PATH),
// each fault in them with its line, and osslsigncode's word on the chain.
// Needs the windows build's stub.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/platform/posix_scratch.h"
#include "tests/tools/signature_faults.h"
#include "tests/tools/signing_fixture.h"
#include "tests/tools/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using signature_faults::Field;
using tool_test::Outcome;
using tool_test::PACK;
using tool_test::read_bytes;
using tool_test::run;
using tool_test::write_bytes;

// The path of the stub and the directory of the built tools come from macros that the build
// defines.
const std::string REAL_STUB = QUILLMARSH_STUB;
const std::string RELEASE = std::string(QUILLMARSH_BINARY_DIR) + "/quillmarsh-release";

// The text after a label ("bootstrapper:") on the first line that starts
// with it, or empty.
std::string labelled(const std::string& out, const std::string& label) {
    // A newline is put before both strings so that a label on the very first line matches too. The
    // two shifts cancel out: in "a: 1\nb: 2" the label "b:" is found at 5, which is also where it
    // stands in out itself.
    const size_t at = ("\n" + out).find("\n" + label);
    if (at == std::string::npos) return "";
    // The padding after the label is skipped and the text runs to the line's end. On a last line
    // without a newline the count becomes huge, and substr cuts it at the end of the string. A
    // label with nothing after it before the newline gives empty, the same as no label.
    const size_t from = out.find_first_not_of(' ', at + label.size());
    return out.substr(from, out.find('\n', from) - from);
}

// The tests run the built programs as separate processes and judge them by exit code, output and
// error text. Each test has its own scratch directory with a fresh certificate and key.
class SignedSetupTest : public ::testing::Test {
   public:
    // Public because the changes in the tables are lambdas outside the class, which reach the
    // certificate through the fixture pointer they are given.
    const signing_test::Signer& signer() const { return signer_; }

   protected:
    void SetUp() override {
        std::string why;
        // A machine without the stub or without the signing tools skips the tests instead of
        // failing them. Both checks come before the certificate is made.
        if (read_bytes(REAL_STUB).empty()) GTEST_SKIP() << "no stub at " << REAL_STUB;
        if (!signing_test::have_signing_tools(&why)) GTEST_SKIP() << why;
        fs::create_directories(scratch_ / "keys");
        ASSERT_TRUE(signing_test::make_signer(scratch_ / "keys", 30, &signer_));
    }

    // An installer folder: the program, a DLL and a file in a subdirectory.
    std::string make_folder(const std::string& name) {
        // The name goes into helper.dll as well, so folders with different names have different
        // contents and their setups differ. The transplant rows need this: a signature taken from
        // a setup of equal content could fit.
        const std::string folder = scratch_ / name;
        fs::create_directories(folder + "/sub");
        // The stub doubles as the program to be installed, which spares the tests a second real
        // executable.
        write_bytes(folder + "/Quillmarsh.exe", read_bytes(REAL_STUB));
        posix_scratch::write_file(folder + "/helper.dll", std::string(3000, 'd') + name);
        posix_scratch::write_file(folder + "/sub/readme.txt", "read me\n");
        return folder;
    }

    std::vector<std::string> sign_options() const {
        return {"--sign-cert", signer_.cert, "--sign-key", signer_.key};
    }

    std::string release(const std::string& folder, const std::vector<std::string>& options,
                        const std::string& stub = REAL_STUB) {
        // The setup is written next to the folder, not in it, so it can't become part of what
        // verify later compares.
        const std::string output = folder + ".exe";
        std::vector<std::string> argv = {RELEASE, folder, "-o", output, "--stub", stub};
        argv.insert(argv.end(), options.begin(), options.end());
        const Outcome outcome = run(argv, scratch_.path());
        // A failed release is recorded but the path is still returned, so the expectations that
        // follow may fail too; the first message is the one to read.
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        return output;
    }

    // The outcome is returned without a judgement, since some tests expect 0 and others 1.
    Outcome verify(const std::string& setup, const std::string& folder,
                   const std::string& stub = REAL_STUB) {
        return run({PACK, "verify", setup, "--folder", folder, "--stub", stub}, scratch_.path());
    }

    // The bootstrapper digest that inspect prints for a setup or a stub:
    // "sha256 " and 64 digits.
    std::string inspected_bootstrapper(const std::string& image) {
        // The same command serves setups and bare stubs, which lets a test compare the two
        // directly.
        const Outcome outcome = run({PACK, "inspect", image}, scratch_.path());
        const std::string digest = labelled(outcome.out, "bootstrapper:");
        // "sha256 " has 7 characters and the digest 64, so a missing line, which labelled returns
        // as empty, is caught here. A later test cuts the prefix off with substr(7) and relies on
        // this form.
        EXPECT_EQ(digest.size(), 7u + 64u) << outcome.out << outcome.err;
        EXPECT_EQ(digest.rfind("sha256 ", 0), 0u) << digest;
        return digest;
    }

    // The loopback authority, started once a test needs it.
    const std::string& timestamp_url() {
        // A second call finds the address set and starts nothing. If the start fails, the failure
        // is recorded and the callers stop on an empty address.
        if (authority_.url.empty()) {
            std::string why;
            EXPECT_TRUE(signing_test::start_timestamp_authority(signer_, scratch_ / "authority",
                                                                &authority_, &why))
                << why;
        }
        return authority_.url;
    }

    // Members are destroyed in reverse order, so the authority goes before the scratch directory
    // in which it was started.
    posix_scratch::ScratchDirectory scratch_;
    signing_test::Signer signer_;
    signing_test::TimestampAuthority authority_;
};

bool has_line(const std::string& out, const std::string& line) {
    // The newlines on both sides make this a match of a whole line: one that merely begins with
    // the text doesn't count, nor does a last line without its newline.
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// The stub's difference as verify and sbom name it.
std::string stub_difference(const std::string& stub, const std::string& in_setup,
                            const std::string& of_stub) {
    // The digests are passed with their "sha256 " prefix, just as inspected_bootstrapper returns
    // them, so the text here doesn't add it.
    return "the stub differs (stub " + stub + "): the setup's bootstrapper is " + in_setup +
           ", the stub's is " + of_stub;
}

// The setup signed by osslsigncode with field's byte flipped in its first
// signature.
Bytes flipped_field(const Bytes& signed_image, Field field) {
    // Offset 0 means that the signature has no such field. The failure then names the field, and
    // the empty image keeps the DOS header's first byte from being flipped instead.
    const size_t at = signature_faults::field_offset(signed_image, field);
    EXPECT_NE(at, 0u) << signature_faults::field_name(field);
    return at == 0 ? Bytes{} : signature_faults::flipped_at(signed_image, at);
}

// has_line compares this whole, so the pieces must join into one line with exactly the tool's
// spacing; the same holds for the next constant.
const char VERIFIED_LINE[] =
    "verified:     signature verified by this tool (libcrypto): each signer's signature over its "
    "signed attributes, their digest of the signed content, each timestamp's signature and "
    "imprint";
const char CHAIN_LINE[] =
    "trust:        certificate chain: not checked (whom to trust is the platform's: signtool "
    "verify /pa or osslsigncode verify)";

TEST_F(SignedSetupTest, VerifyAcceptsTheReleasesOutput) {
    // Each row varies the encoder settings, the signature or the file time, and the expectations
    // in the loop are the same for all of them apart from the signature's line.
    const struct {
        const char* name;
        std::vector<std::string> options;
        bool sign;
        std::string source_date_epoch;  // empty: unset
        const char* signature;
    } rows[] = {
        {"default settings, unsigned", {}, false, "", "not signed"},
        {"preset 6, unsigned", {"--preset", "6"}, false, "", "not signed"},
        {"default settings, signed", {}, true, "", "covers this image (SHA-256)"},
        {"preset 6, signed", {"--preset", "6"}, true, "", "covers this image (SHA-256)"},
        // Within the certificate's validity, which starts now: a signing
        // time before it is refused.
        {"a file time that verify is not told",
         {},
         true,
         std::to_string(time(nullptr)),
         "covers this image (SHA-256)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The row's name makes the folder, and with it the output path, unique within the test.
        const std::string folder = make_folder(std::string("accepted ") + row.name);
        std::vector<std::string> options = row.options;
        if (row.sign) {
            const std::vector<std::string> sign = sign_options();
            options.insert(options.end(), sign.begin(), sign.end());
        }
        if (!row.source_date_epoch.empty()) {
            // The release runs as a child process and inherits this variable.
            setenv("SOURCE_DATE_EPOCH", row.source_date_epoch.c_str(), 1);
        }
        const std::string setup = release(folder, options);
        // Cleared before verify runs, so verify has to accept the file time without being told it.
        // For rows that set nothing the call has no effect.
        unsetenv("SOURCE_DATE_EPOCH");
        const Outcome outcome = verify(setup, folder);
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        // The label is padded to 14 columns, and that padding is part of the line compared.
        EXPECT_TRUE(has_line(outcome.out, std::string("signature:    ") + row.signature))
            << outcome.out;
        EXPECT_TRUE(
            has_line(outcome.out, "verified:     the setup is exactly the stub and the folder"))
            << outcome.out;
        // Encoder settings, file time and signature aside, every setup names
        // the bootstrapper that the stub names.
        EXPECT_EQ(labelled(outcome.out, "bootstrapper:"), inspected_bootstrapper(REAL_STUB));
        // A signed setup and an unsigned one give the stub's digest alike, so neither the payload
        // nor the signature counts towards it.
        EXPECT_EQ(inspected_bootstrapper(setup), inspected_bootstrapper(REAL_STUB));
    }
}

// A change made after the release to the folder, the stub or the setup;
// returns the setup and the stub to verify.
struct Change {
    const char* name;
    // The setup and the stub are paths here, not bytes. A change may rewrite the file at the path
    // or point the string at another file, as the stub's row does.
    std::function<void(SignedSetupTest*, const std::string& folder, std::string* setup,
                       std::string* stub)>
        make;
    // The stub's message holds digests known only at run time, so the loop builds it; every other
    // row gives its text in full.
    const char* line;  // the difference verify names; null: the stub's
};

// The setup signed by osslsigncode (SHA-256 and the options) with field's
// byte flipped in its first signature.
Change flipped_after_signing(const char* name, std::vector<std::string> options, Field field,
                             const char* line) {
    // The digest option goes in front of the row's own, so a row lists only what it adds, such as
    // the timestamp address.
    options.insert(options.begin(), {"-h", "sha256"});
    return {name,
            [options, field](SignedSetupTest* test, const std::string&, std::string* setup,
                             std::string*) {
                // The setup is read, signed, corrupted and written back to the same path. The
                // lambda captures the options and the field by value because it runs long after
                // this function has returned.
                write_bytes(*setup, flipped_field(signing_test::sign_bytes(
                                                      test->signer(), read_bytes(*setup), options),
                                                  field));
            },
            line};
}

}  // namespace

TEST_F(SignedSetupTest, VerifyRefusesWithTheFirstDifference) {
    // The row with the transplanted signature takes its certificate table from this setup. Its
    // folder has another name and so other contents.
    const std::string other_signed = release(make_folder("other"), sign_options());
    const std::string stamp_url = timestamp_url();
    ASSERT_FALSE(stamp_url.empty());
    const Change changes[] = {
        {"one file changed",
         [](SignedSetupTest*, const std::string& folder, std::string*, std::string*) {
             // The new text is one byte longer, so both the size and the contents differ from what
             // was packed.
             posix_scratch::write_file(folder + "/sub/readme.txt", "read me!\n");
         },
         "Quillmarsh/sub/readme.txt: differs from the folder's"},
        {"one file added",
         [](SignedSetupTest*, const std::string& folder, std::string*, std::string*) {
             posix_scratch::write_file(folder + "/added.txt", "new");
         },
         "Quillmarsh/added.txt: in the folder, not in the setup"},
        {"one file removed",
         [](SignedSetupTest*, const std::string& folder, std::string*, std::string*) {
             fs::remove(folder + "/helper.dll");
         },
         "Quillmarsh/helper.dll: in the setup, not in the folder"},
        {"an empty directory added",
         [](SignedSetupTest*, const std::string& folder, std::string*, std::string*) {
             // Directories are compared as entries of their own, so even an empty one is a
             // difference. The trailing slash in the message marks it as a directory.
             fs::create_directory(folder + "/empty");
         },
         "Quillmarsh/empty/: in the folder, not in the setup"},
        {"a different stub",
         [](SignedSetupTest*, const std::string& folder, std::string*, std::string* stub) {
             Bytes changed = read_bytes(REAL_STUB);
             // One bit of code is changed and the checksum is left as it was. The copy lies beside
             // the folder, not in it, so that only the stub differs and not the folder too.
             changed.at(signing_test::text_offset(changed) + 32) ^= 0x01;
             *stub = folder + "-stub.exe";
             write_bytes(*stub, changed);
         },
         nullptr},
        {"a signature transplanted from another setup",
         [&other_signed](SignedSetupTest*, const std::string&, std::string* setup, std::string*) {
             // The unsigned setup receives a signature that is sound in itself but was made over a
             // different image, so what has to fail is the image's digest, not the signature.
             write_bytes(*setup, signing_test::with_table(
                                     read_bytes(*setup),
                                     signing_test::certificate_table(read_bytes(other_signed))));
         },
         "the signature covers another image"},
        flipped_after_signing("a byte flipped in the signer's signature value", {},
                              Field::SIGNER_SIGNATURE, "the signer's signature does not verify"),
        flipped_after_signing("a byte flipped in the signed message digest", {},
                              Field::MESSAGE_DIGEST,
                              "the signed message digest is not the digest of the signed content"),
        flipped_after_signing("a byte flipped in the signing time", {}, Field::SIGNING_TIME,
                              "the signer's signature does not verify"),
        flipped_after_signing("a byte flipped in the timestamp token's signature",
                              {"-ts", stamp_url}, Field::TIMESTAMP_SIGNATURE,
                              "the timestamp's signature does not verify"),
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const std::string folder = make_folder(std::string("refused ") + change.name);
        // Released without signing options, so any signature on the setup was put there by the
        // change.
        std::string setup = release(folder, {});
        std::string stub = REAL_STUB;
        change.make(this, folder, &setup, &stub);
        const Outcome outcome = verify(setup, folder, stub);
        EXPECT_EQ(outcome.exit_code, 1);
        // The digests are inspected after the change, from the files as verify saw them.
        const std::string line = change.line != nullptr
                                     ? change.line
                                     : stub_difference(stub, inspected_bootstrapper(setup),
                                                       inspected_bootstrapper(stub));
        // The whole error output is compared, so a second message, or a later difference reported
        // in place of the first, fails the test.
        EXPECT_EQ(outcome.err, "quillmarsh-pack: error: " + setup + ": " + line + "\n");
        EXPECT_FALSE(
            has_line(outcome.out, "verified:     the setup is exactly the stub and the folder"));
        // The output must say outright that the setup was not verified; the absence of the
        // accepting line alone would not be enough.
        EXPECT_FALSE(labelled(outcome.out, "not verified:").empty()) << outcome.out;
    }
}

// The stub of another build: the windows build's with a few bytes of its
// code changed, as another compiler or source gives them, the checksum set
// again as a linker sets it.
Bytes other_build(const Bytes& stub) {
    Bytes changed = stub;
    const size_t text = signing_test::text_offset(changed);
    // The four bytes are changed with 0x11, 0x22, 0x33 and 0x44. None of these is zero, so each
    // byte is certain to differ whatever the code there is.
    for (size_t i = 0; i < 4; ++i)
        changed.at(text + 64 + i) ^= static_cast<uint8_t>(0x11 * (i + 1));
    // Set last, because the checksum covers the bytes just changed.
    signing_test::fix_checksum(&changed);
    return changed;
}

// A setup made by an earlier release, from its stub: verify with today's
// stub still shows the payload exactly the folder and names both
// bootstrappers; given the earlier stub, it accepts the setup.
TEST_F(SignedSetupTest, VerifyTellsTheBootstrapperOfASetupFromAnotherStub) {
    const std::string older = scratch_ / "older-stub.exe";
    write_bytes(older, other_build(read_bytes(REAL_STUB)));
    const std::string older_digest = inspected_bootstrapper(older);
    const std::string current_digest = inspected_bootstrapper(REAL_STUB);
    // If the two were equal, every message below would name one digest twice and prove nothing
    // about which is which.
    EXPECT_NE(older_digest, current_digest);
    for (const bool sign : {false, true}) {
        SCOPED_TRACE(sign ? "signed" : "unsigned");
        const std::string folder = make_folder(sign ? "older signed" : "older unsigned");
        const std::string setup =
            release(folder, sign ? sign_options() : std::vector<std::string>{}, older);
        // The digest follows the stub that the setup was made with, and signing doesn't alter it.
        EXPECT_EQ(inspected_bootstrapper(setup), older_digest);

        const Outcome today = verify(setup, folder, REAL_STUB);
        EXPECT_EQ(today.exit_code, 1);
        // The expected text stops after the file count, as the file time behind it isn't fixed by
        // this test. The three files are those of make_folder.
        const std::string archive = "the release's archive of " + folder + " (files 3, ";
        EXPECT_EQ(labelled(today.out, "archive:").substr(0, archive.size()), archive) << today.out;
        EXPECT_TRUE(has_line(today.out,
                             "not verified: the payload is exactly the folder, the "
                             "stub differs"))
            << today.out;
        // This one text is expected in three places: the stub line of verify, its error, and the
        // error of sbom further down.
        const std::string difference = stub_difference(REAL_STUB, older_digest, current_digest);
        EXPECT_TRUE(has_line(today.out, "stub:         " + difference)) << today.out;
        EXPECT_TRUE(has_line(today.out, "bootstrapper: " + older_digest)) << today.out;
        EXPECT_TRUE(has_line(today.out, std::string("signature:    ") +
                                            (sign ? "covers this image (SHA-256)" : "not signed")))
            << today.out;
        EXPECT_EQ(today.err, "quillmarsh-pack: error: " + setup + ": " + difference + "\n");

        // Nothing but the stub has changed since the refusal above, and the same setup file is now
        // accepted.
        const Outcome then = verify(setup, folder, older);
        EXPECT_EQ(then.exit_code, 0) << then.err;
        EXPECT_TRUE(has_line(
            then.out, "stub:         " + older + " with the payload inserted (signature removed)"))
            << then.out;
        EXPECT_TRUE(
            has_line(then.out, "verified:     the setup is exactly the stub and the folder"))
            << then.out;

        // The bill of materials: refused with today's stub, naming both;
        // made with the earlier one, naming its digest.
        const std::string document = folder + ".cdx.json";
        // Both sbom runs name the same document. The refused one comes first, so the text read at
        // the end is what the second run wrote.
        const Outcome refused =
            run({PACK, "sbom", setup, "-o", document, "--stub", REAL_STUB}, scratch_.path());
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.err, "quillmarsh-pack: error: " + setup + ": " + difference + "\n");
        const Outcome made =
            run({PACK, "sbom", setup, "-o", document, "--stub", older}, scratch_.path());
        EXPECT_EQ(made.exit_code, 0) << made.err;
        const std::string text = posix_scratch::read_file(document);
        // Dropping the 7 characters of "sha256 " leaves the bare digits, and the quotes around
        // them make sure the value is the digest and nothing more.
        EXPECT_NE(text.find("\"value\": \"" + older_digest.substr(7) + "\""), std::string::npos)
            << text;
    }
}

TEST_F(SignedSetupTest, InspectReportsTheSignature) {
    const std::string unsigned_setup = release(make_folder("inspected"), {});
    // Most rows derive their image from these unsigned bytes, so they differ only in the signature
    // put on them.
    const Bytes plain = read_bytes(unsigned_setup);
    const Bytes other = read_bytes(release(make_folder("inspected other"), sign_options()));
    const Bytes signed_plain = signing_test::sign_bytes(signer_, plain, {"-h", "sha256"});
    // The dates are read from the certificate itself, since it is made anew for each run.
    const std::string valid = "valid:        from " +
                              signing_test::certificate_date(signer_, "-startdate") + " to " +
                              signing_test::certificate_date(signer_, "-enddate");
    fs::create_directories(scratch_ / "issued");
    signing_test::Signer issued;
    // This signer's certificate was issued by another one, unlike the fixture's own, and serves
    // the last row.
    ASSERT_TRUE(signing_test::make_issued_signer(scratch_ / "issued", &issued));
    const std::string no_stamp =
        "timestamp:    none: an untimestamped signature stops being valid when its certificate "
        "expires";
    // Timestamped through the release's own --timestamp-url, by the loopback
    // authority, whose record says what it stamped.
    const std::string stamp_url = timestamp_url();
    ASSERT_FALSE(stamp_url.empty());
    std::vector<std::string> stamping = sign_options();
    stamping.insert(stamping.end(), {"--timestamp-url", stamp_url});
    const Bytes stamped = read_bytes(release(make_folder("inspected stamped"), stamping));
    // One for the trial signature before the compression, one for the
    // release's.
    const std::vector<int64_t> stamps = signing_test::stamped_times(authority_);
    // An ASSERT, since the rows below call back() on this list. The list was read before the
    // nested signature is made, which asks for a further timestamp, so back() is the one in the
    // release's signature.
    ASSERT_EQ(stamps.size(), 2u);
    // The second signature is nested inside the first, so inspect still reports SHA-256, the first
    // one's digest, and counts 2 signatures.
    const Bytes nested =
        signing_test::sign_bytes(signer_, stamped, {"-nest", "-h", "sha512", "-ts", stamp_url});
    // The text ends at the open bracket because what osslsigncode says there is left open; the
    // rows compare it as a prefix.
    const std::string not_trusted =
        "osslsigncode: certificate chain not trusted by this host's certificate store "
        "(osslsigncode verify: ";
    // The images are built while the table is initialised, before any row runs, so a helper that
    // fails has already recorded its failure by then.
    const struct {
        const char* name;
        Bytes image;
        bool with_verifier;  // osslsigncode on PATH
        int exit_code;
        // Each entry must appear as a whole line, but other lines are allowed. The number of
        // entries matters as well: the loop reads it to tell a signed row from an unsigned one.
        std::vector<std::string> lines;
        const char* osslsigncode;  // how that line starts; null: no such line
    } rows[] = {
        {"unsigned", plain, true, 0, {"signature:    not signed"}, nullptr},
        {"signed",
         signed_plain,
         true,
         0,
         {"signature:    SHA-256, covers this image",
          std::string("signer:       ") + signing_test::SIGNER_SUBJECT, valid, no_stamp,
          VERIFIED_LINE, CHAIN_LINE},
         not_trusted.c_str()},
        {"signed, osslsigncode missing",
         signed_plain,
         false,
         0,
         {"signature:    SHA-256, covers this image", VERIFIED_LINE, CHAIN_LINE},
         nullptr},
        {"signed and timestamped by the release",
         stamped,
         true,
         0,
         {"signature:    SHA-256, covers this image",
          "timestamp:    " + signing_test::utc_text(stamps.back()), VERIFIED_LINE},
         not_trusted.c_str()},
        {"timestamped, with a timestamped SHA-512 nested, osslsigncode missing",
         nested,
         false,
         0,
         {"signature:    SHA-256, covers this image (2 signatures)", VERIFIED_LINE, CHAIN_LINE},
         nullptr},
        {"signed with SHA-512",
         signing_test::sign_bytes(signer_, plain, {"-h", "sha512"}),
         true,
         0,
         {"signature:    SHA-512, covers this image", no_stamp, VERIFIED_LINE},
         not_trusted.c_str()},
        {"a transplanted signature",
         signing_test::with_table(plain, signing_test::certificate_table(other)),
         true,
         1,
         {"signature:    SHA-256, the signature covers another image"},
         nullptr},
        {"a byte flipped in the signature, osslsigncode present",
         flipped_field(signed_plain, Field::SIGNER_SIGNATURE),
         true,
         1,
         {"signature:    SHA-256, the signer's signature does not verify"},
         nullptr},
        {"a byte flipped in the signature, osslsigncode missing",
         flipped_field(signed_plain, Field::SIGNER_SIGNATURE),
         false,
         1,
         {"signature:    SHA-256, the signer's signature does not verify"},
         nullptr},
        {"a byte flipped in the signing time",
         flipped_field(signed_plain, Field::SIGNING_TIME),
         false,
         1,
         {"signature:    SHA-256, the signer's signature does not verify"},
         nullptr},
        {"a byte flipped in the signed message digest",
         flipped_field(signed_plain, Field::MESSAGE_DIGEST),
         false,
         1,
         {"signature:    SHA-256, the signed message digest is not the digest of the signed "
          "content"},
         nullptr},
        {"attributes for other content, signed again with the key",
         signature_faults::resigned_for_other_content(signed_plain, signer_.key),
         false,
         1,
         {"signature:    SHA-256, the signed message digest is not the digest of the signed "
          "content"},
         nullptr},
        {"a byte flipped in the timestamp's signature",
         flipped_field(stamped, Field::TIMESTAMP_SIGNATURE),
         false,
         1,
         {"signature:    SHA-256, the timestamp's signature does not verify"},
         nullptr},
        {"a byte flipped in the nested signature",
         flipped_field(nested, Field::NESTED_SIGNATURE),
         false,
         1,
         {"signature:    SHA-256, the signer's signature does not verify (2 signatures)"},
         nullptr},
        {"a certificate whose root the signature does not carry",
         signing_test::sign_bytes(issued, plain, {"-h", "sha256"}),
         true,
         0,
         {"signature:    SHA-256, covers this image", VERIFIED_LINE, CHAIN_LINE},
         not_trusted.c_str()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The fault helpers return an empty image on failure. The test stops here then, as an
        // empty file would be refused for a reason that has nothing to do with the row.
        ASSERT_FALSE(row.image.empty());
        // The file is overwritten for each row, so the rows can't be told apart by their path.
        const std::string path = scratch_ / "inspected-now.exe";
        write_bytes(path, row.image);
        // env runs the tool with a PATH that has no osslsigncode on it.
        const Outcome outcome =
            row.with_verifier
                ? run({PACK, "inspect", path}, scratch_.path())
                : run({"env", "PATH=/nonexistent", PACK, "inspect", path}, scratch_.path());
        // A chain that the host doesn't trust still exits with 0, as the signed rows show; 1 is
        // kept for signatures that don't fit the image or don't verify.
        EXPECT_EQ(outcome.exit_code, row.exit_code) << outcome.err;
        for (const std::string& line : row.lines) {
            EXPECT_TRUE(has_line(outcome.out, line)) << line << "\n" << outcome.out;
        }
        // The mathematics verified, or the verdict that says which part did
        // not: never both, and nothing left to osslsigncode.
        EXPECT_EQ(has_line(outcome.out, VERIFIED_LINE), row.exit_code == 0 && row.lines.size() > 1)
            << outcome.out;
        EXPECT_EQ(outcome.out.find("not checked:"), std::string::npos) << outcome.out;
        EXPECT_EQ(outcome.out.find("cryptography:"), std::string::npos) << outcome.out;
        if (row.osslsigncode == nullptr) {
            // The newline in front limits the search to the start of a line, since other lines may
            // mention the program by name. Rows with a broken signature expect no such line even
            // when osslsigncode is on PATH.
            EXPECT_EQ(outcome.out.find("\nosslsigncode:"), std::string::npos) << outcome.out;
        } else {
            // The leading newline is enough here, because this line comes after the signature's
            // own lines and is never the first of the output.
            EXPECT_NE(outcome.out.find(std::string("\n") + row.osslsigncode), std::string::npos)
                << outcome.out;
        }
    }
}
