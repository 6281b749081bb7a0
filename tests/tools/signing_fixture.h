// Real Authenticode signatures for tests: a throw-away self-signed signing
// certificate and timestamping certificate made by openssl in a scratch
// directory (never a key kept anywhere else), and osslsigncode signing
// images with them.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace signing_test {

struct Signer {
    std::string dir;
    std::string cert;  // "CN=Quillmarsh Test, O=Test Maker"
    std::string key;
    std::string tsa_cert;  // usable only for timestamps
    std::string tsa_key;
};

// The subject that make_signer gives the signing certificate, as the
// checks print it.
extern const char SIGNER_SUBJECT[];

// False (and *why says which) when openssl or osslsigncode is missing.
bool have_signing_tools(std::string* why);

// Both certificates and keys in dir, valid from now for days days.
bool make_signer(const std::string& dir, int days, Signer* signer);

// The signing certificate's validity as openssl reads it, in the checks'
// form ("2026-12-14 21:34:12 UTC"); which is "-startdate" or "-enddate".
std::string certificate_date(const Signer& signer, const char* which);

// A time as the checks print it.
std::string utc_text(int64_t seconds_since_1970);

// A signing certificate and key in dir issued by a root certificate made
// there too, which the signature will not carry.
bool make_issued_signer(const std::string& dir, Signer* signer);

// osslsigncode sign with the signer's certificate and the given options
// (such as {"-h", "sha384"}); the signed bytes, or empty when it failed.
std::vector<uint8_t> sign_bytes(const Signer& signer, const std::vector<uint8_t>& image,
                                const std::vector<std::string>& options);

// A copy of signed's certificate table (the directory entry's bytes), and
// image with such a table appended after zero padding to 8 bytes and
// extra_zeros more, its directory entry and checksum set as a signer sets
// them.
std::vector<uint8_t> certificate_table(const std::vector<uint8_t>& signed_image);
std::vector<uint8_t> with_table(const std::vector<uint8_t>& image,
                                const std::vector<uint8_t>& table, size_t extra_zeros = 0);

// The file offset of the image's first code section's data.
size_t text_offset(const std::vector<uint8_t>& image);

// An RFC 3161 time-stamping authority on loopback
// (tests/common/timestamp_authority.py), stamping with the signer's TSA
// certificate, for as long as the value lives: its destructor stops it.
struct TimestampAuthority {
    std::string url;  // "http://127.0.0.1:PORT/"
    std::string dir;  // its serial file, its requests and replies, issued, authority.log
    pid_t pid = -1;
    int input = -1;  // its standard input: closing it stops it

    TimestampAuthority() = default;
    TimestampAuthority(const TimestampAuthority&) = delete;
    TimestampAuthority& operator=(const TimestampAuthority&) = delete;
    ~TimestampAuthority();
};

// Starts one in dir (made when missing) and waits until it listens; false,
// with *why, when it does not.
bool start_timestamp_authority(const Signer& signer, const std::string& dir,
                               TimestampAuthority* authority, std::string* why);

// The times it has stamped so far, in seconds since 1970, in order.
std::vector<int64_t> stamped_times(const TimestampAuthority& authority);

// The file offset of the checksum field; and the field set right.
size_t checksum_field(const std::vector<uint8_t>& image);
void fix_checksum(std::vector<uint8_t>* image);

}  // namespace signing_test
