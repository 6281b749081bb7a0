// Reading osslsigncode's version from what its --version prints, as each
// release prints it, and what is not a version.

#include "tools/common/osslsigncode.h"

#include <gtest/gtest.h>

namespace {

// The rows fix the accepted form: the lower-case name at the very start, exactly one space, a
// number of at least one digit, a dot and a second such number. Whatever follows is ignored, so
// "2.10.1, using:" reads as 2 and 10. The minor part is a number and not a decimal fraction, which
// makes 2.10 newer than 2.9. A five-digit number is refused in either place.
TEST(OsslsigncodeTest, ReadsTheVersionFromTheFirstLine) {
    const struct {
        const char* text;
        // The expected return value. Where it is false, the two numbers after it only fill the row
        // and are not compared.
        bool ok;
        uint32_t major;
        uint32_t minor;
    } rows[] = {
        {"osslsigncode 2.5, using:\n\tOpenSSL 3.0.7 1 Nov 2022\n", true, 2, 5},
        {"osslsigncode 2.9, using:\n", true, 2, 9},
        {"osslsigncode 2.10.1, using:", true, 2, 10},
        {"osslsigncode 1.7.1\n", true, 1, 7},
        {"osslsigncode 2.5", true, 2, 5},
        {"osslsigncode 2", false, 0, 0},
        {"osslsigncode 2.", false, 0, 0},
        {"osslsigncode .5", false, 0, 0},
        {"osslsigncode 2.x", false, 0, 0},
        {"osslsigncode  2.5", false, 0, 0},
        {"osslsigncode 12345.1", false, 0, 0},
        {"osslsigncode 2.12345", false, 0, 0},
        {"Osslsigncode 2.5", false, 0, 0},
        {"signcode 2.5", false, 0, 0},
        {"Usage: osslsigncode 2.5", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        OsslsigncodeVersion version;
        // An ASSERT, so a wrong answer ends the test here: after an unexpected refusal the numbers
        // below would mean nothing.
        ASSERT_EQ(parse_osslsigncode_version(row.text, &version), row.ok);
        // A refused text promises nothing about what is left in version, so its fields are read
        // only after a success.
        if (!row.ok) continue;
        EXPECT_EQ(version.major, row.major);
        EXPECT_EQ(version.minor, row.minor);
    }
    // The oldest version is written as major, dot, minor, with no patch number. This line also
    // pins the constant itself, so raising the minimum means changing the text here too.
    EXPECT_EQ(osslsigncode_version_text(OSSLSIGNCODE_OLDEST), "2.5");
}

// What osslsigncode 2.9 and 2.5 printed for each failure, as they printed
// it (thread numbers aside), and the one line the release makes of it.
TEST(OsslsigncodeTest, PutsTheSignersAnswersInPlainWords) {
    // In order: the key's URI, the PKCS#11 module, the certificate and the timestamp server. The
    // expected reasons quote these values and not the log's: the rows whose logs misspell the
    // label as "relaese" or the object as "sigining" still expect the spelling given here.
    const OsslsigncodeSigning token = {"pkcs11:token=release;object=signing",
                                       "/usr/lib/softhsm/libsofthsm2.so", "cert.pem",
                                       "http://127.0.0.1:18080/"};
    const struct {
        const char* name;
        // Several logs hold the words of more than one failure, so the order in which they are
        // looked for matters. The wrong PIN log also says that the private key was not found, yet
        // the PIN must be named. The unknown label's log says the same, yet the missing token must
        // be named before the missing key.
        const char* log;
        // One line, whatever the log's length. For a refused timestamp it ends with OpenSSL's
        // "Connection refused" when the log has such an error line, as in the 2.9 row, and
        // otherwise with the whole CURL failure line, as in the 2.5 row.
        std::string reason;
    } rows[] = {
        {"wrong PIN (2.9)",
         "Engine \"pkcs11\" set.\nLogin failed\nLogin to token failed, returning NULL...\n"
         "The private key was not found at: pkcs11:token=release;object=signing\n"
         "PKCS11_get_private_key returned NULL\nFailed to load private key "
         "pkcs11:token=release;object=signing\nFailed to read key or certificates\n"
         "40603433EF7F0000:error:430000A0:PKCS#11 module:ERR_CKR_error:PIN "
         "incorrect:p11_slot.c:208:\n"
         "40603433EF7F0000:error:13000080:engine routines:ENGINE_load_private_key:failed loading "
         "private key:../crypto/engine/eng_pkey.c:79:\nFailed\n",
         "the token refused the PIN (CKR_PIN_INCORRECT): a token locks after a few wrong tries, so "
         "do not retry blind: check QUILLMARSH_SIGN_PIN first"},
        {"no PIN (2.5)",
         "Enter PKCS#11 token PIN for release:\nUI_process failed\nNo PIN code was entered\n"
         "Login to token failed, returning NULL...\n",
         "the token asks for a PIN and none was given: set QUILLMARSH_SIGN_PIN"},
        {"PIN locked",
         "Login failed\n4000:error:430000A4:PKCS#11 module:ERR_CKR_error:PIN "
         "locked:p11_slot.c:208:\n",
         "the token's PIN is locked (CKR_PIN_LOCKED) after too many wrong tries: its security "
         "officer must unlock it"},
        {"a token label that no token has",
         "No matching initialized token was found for private key\n"
         "The private key was not found at: pkcs11:token=relaese;object=signing\n"
         "4059:error:42000065:pkcs11 engine:ERR_ENG_error:object not found:eng_back.c:887:\n",
         "no token that /usr/lib/softhsm/libsofthsm2.so reaches matches the key's URI "
         "pkcs11:token=release;object=signing: check its token= label (pkcs11-tool --module "
         "/usr/lib/softhsm/libsofthsm2.so --list-slots)"},
        {"no such key in the token",
         "The private key was not found at: pkcs11:token=release;object=sigining\n"
         "40D0:error:42000065:pkcs11 engine:ERR_ENG_error:object not found:eng_back.c:887:\n",
         "the token has no private key that matches pkcs11:token=release;object=signing: check its "
         "object= or id= (pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --list-objects)"},
        {"a library that is not a PKCS#11 module",
         "/lib/x86_64-linux-gnu/libz.so.1: undefined symbol: C_GetFunctionList\n"
         "Unable to load module /lib/x86_64-linux-gnu/libz.so.1\n"
         "PKCS11_get_private_key returned NULL\n",
         "/usr/lib/softhsm/libsofthsm2.so cannot be loaded as a PKCS#11 module: "
         "/lib/x86_64-linux-gnu/libz.so.1: undefined symbol: C_GetFunctionList"},
        {"OpenSC without a card",
         "Failed to enumerate slots\nPKCS11_get_private_key returned NULL\n",
         "the PKCS#11 module /usr/lib/softhsm/libsofthsm2.so finds no token: is the token or card "
         "reader plugged in (and, for a card, pcscd running)?"},
        {"a certificate that is not the key's",
         "Failed to checking the consistency of a private key: "
         "pkcs11:token=release;object=signing\n          with a public key in any X509 "
         "certificate: cert.pem\n\nCreating a new signature failed\n"
         "4030:error:05800074:x509 certificate routines:X509_check_private_key:key values "
         "mismatch:../crypto/x509/x509_cmp.c:403:\nFailed\n",
         "the certificate cert.pem is not the key's: their public keys differ"},
        {"a timestamp server that refuses (2.9)",
         "Connecting to http://127.0.0.1:18080/\n\nHTTP failure: Failed to get data from "
         "http://127.0.0.1:18080/\nRFC 3161 timestamping failed\nUse the \"-t\" option to add "
         "the Authenticode Time-Stamp Authority or choose another one RFC3161 Time-Stamp "
         "Authority\nUnable to set unauthenticated attributes\n"
         "40C0:error:8000006F:system library:BIO_connect:Connection "
         "refused:../crypto/bio/bio_sock2.c:117:calling connect()\n",
         "the timestamp server http://127.0.0.1:18080/ gave no timestamp: Connection refused"},
        {"a timestamp server that refuses (2.5)",
         "CURL failure: Couldn't connect to server http://127.0.0.1:18080/\n"
         "RFC 3161 timestamping failed\nUse the \"-t\" option to add the Authenticode "
         "Time-Stamp Authority or choose another one RFC3161 Time-Stamp Authority\nFailed\n",
         "the timestamp server http://127.0.0.1:18080/ gave no timestamp: CURL failure: Couldn't "
         "connect to server http://127.0.0.1:18080/"},
        {"anything else: its last line and OpenSSL's codes",
         "Engine \"pkcs11\" set.\nUnable to read the input file\n"
         "40AA:error:80000002:system library:BIO_new_file:No such file or directory:bss_file.c:67:"
         "\nFailed\n",
         "Unable to read the input file (OpenSSL error:80000002 No such file or directory)"},
        {"nothing at all", "Failed\n", "osslsigncode gave no reason"},

    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // When no known answer matches, the reason is the last line that is neither a bare
        // "Failed" nor an OpenSSL error line, with the error's code and message in parentheses.
        // "Unable to read the input file" thus gains "(OpenSSL error:80000002 No such file or
        // directory)". A log of "Failed" alone leaves nothing to quote and gets a fixed sentence.
        EXPECT_EQ(osslsigncode_sign_failure(row.log, token), row.reason);
    }
    // An answer's words inside what the engineer gave are not its answer.
    const OsslsigncodeSigning odd = {"pkcs11:token=PIN%20locked", "/opt/Unable to load module.so",
                                     "/tmp/PIN incorrect/cert.pem", ""};
    // The log repeats the certificate's path, which contains "PIN incorrect". Searching the raw
    // log for those words would blame the PIN and send the engineer to the wrong setting. The line
    // comes back whole, path included, and with no parentheses because the log has no OpenSSL
    // error line.
    EXPECT_EQ(osslsigncode_sign_failure("Failed to read certificate file: /tmp/PIN "
                                        "incorrect/cert.pem\nFailed\n",
                                        odd),
              "Failed to read certificate file: /tmp/PIN incorrect/cert.pem");
}

// The same for verify, as 2.9 and 2.5 word a chain they cannot build.
TEST(OsslsigncodeTest, NamesWhyTheVerifierRefused) {
    const struct {
        const char* name;
        const char* log;
        // The rows run from the most telling source to the least: an "Error:" line, then the text
        // after OpenSSL's "Verify error:", then a line that reports a failure, then the last line.
        // The second is given the "Error: " prefix, so both releases yield the same reason for the
        // same broken chain.
        const char* reason;
    } rows[] = {
        {"2.9: its own Error: line",
         "4040:error:10800075:PKCS7 routines:PKCS7_verify:certificate verify "
         "error:pk7_smime.c:291:Verify error: unable to get local issuer certificate\n"
         "\tError: unable to get local issuer certificate\nSignature verification: failed\n",
         "Error: unable to get local issuer certificate"},
        {"2.5: OpenSSL's Verify error only",
         "PKCS7_verify error\n40E9:error:10800075:PKCS7 routines:PKCS7_verify:certificate verify "
         "error:pk7_smime.c:291:Verify error: unable to get local issuer certificate\n"
         "Signature verification: failed\n",
         "Error: unable to get local issuer certificate"},
        {"a failure line", "Message digest: 00\nSignature verification: failed\nFailed\n",
         "Signature verification: failed"},
        {"only the last line", "Something odd\nFailed\n", "Failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Unlike the signing reason, this one may be a bare "Failed", as the last row shows. It is
        // still passed over when a better line exists: in the third row "Signature verification:
        // failed" wins although "Failed" comes after it.
        EXPECT_EQ(osslsigncode_verify_failure(row.log), row.reason);
    }
}

}  // namespace
