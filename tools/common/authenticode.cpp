#include "tools/common/authenticode.h"

#include "payload/payload_header.h"
#include "tools/common/hash.h"
#include "tools/common/hex_text.h"
#include "tools/common/pe_reader.h"
#include "tools/common/pe_writer.h"
#include "tools/common/signed_data.h"

namespace {

// WIN_CERTIFICATE: dwLength (the entry's bytes, this header included),
// wRevision, wCertificateType, then the certificate.
constexpr uint64_t CERTIFICATE_HEADER_SIZE = 8;
constexpr uint16_t CERTIFICATE_REVISION_2_0 = 0x0200;
constexpr uint16_t CERTIFICATE_TYPE_PKCS_SIGNED_DATA = 0x0002;
// The table and each of its entries start on 8-byte boundaries.
constexpr uint64_t CERTIFICATE_ALIGNMENT = 8;
// Table entries; nested signatures count towards the same bound.
constexpr size_t MAX_SIGNATURES = AUTHENTICODE_MAX_SIGNATURES;

uint64_t align_up(uint64_t value) {
    return (value + CERTIFICATE_ALIGNMENT - 1) / CERTIFICATE_ALIGNMENT * CERTIFICATE_ALIGNMENT;
}

bool all_zero(const uint8_t* bytes, uint64_t size) {
    for (uint64_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// Where the two fields that signing rewrites lie: the header checksum and
// the certificate table's data directory entry.
struct SignedFields {
    uint64_t checksum;   // file offset, 4 bytes
    uint64_t directory;  // file offset, 8 bytes
};

SignedFields signed_fields(const PeImage& pe) {
    return SignedFields{pe_checksum_offset(pe.optional),
                        pe.directories + PE_CERTIFICATE_DIRECTORY * PE_DATA_DIRECTORY_SIZE};
}

// The end of the headers (as declared, and as the section table reaches)
// and of every section's data from the file: the signature's digest covers
// all of it, so the table must start behind it.
uint64_t image_data_end(const PeImage& pe) {
    uint64_t end = pe.section_table + pe.section_count * PE_SECTION_HEADER_SIZE;
    const uint64_t declared_headers = read_le32(pe.bytes + pe.optional + PE_OPT_SIZE_OF_HEADERS);
    if (declared_headers > end) end = declared_headers;
    for (uint64_t i = 0; i < pe.section_count; ++i) {
        const uint8_t* header = pe.bytes + pe.section_table + i * PE_SECTION_HEADER_SIZE;
        const uint64_t raw_size = read_le32(header + PE_SECTION_RAW_SIZE);
        const uint64_t raw_end = read_le32(header + PE_SECTION_RAW_OFFSET) + raw_size;
        if (raw_size > 0 && raw_end > end) end = raw_end;
    }
    return end;
}

// The table's place: absent (size 0), or 8-byte aligned behind the image's
// data and ending exactly at the end of the file.
struct CertificateTable {
    uint64_t offset = 0;
    uint64_t size = 0;
};

bool locate_table(const PeImage& pe, CertificateTable* table, std::string* error) {
    uint32_t offset = 0;
    uint32_t size = 0;
    *table = CertificateTable{};
    // A directory table too short to hold the entry means no table.
    if (!pe_directory(pe, PE_CERTIFICATE_DIRECTORY, &offset, &size)) return true;
    if (offset == 0 && size == 0) return true;
    if (offset == 0 || size < CERTIFICATE_HEADER_SIZE) {
        *error = "the certificate directory entry is " + hex_text(offset) + ", " + hex_text(size);
        return false;
    }
    if (offset % CERTIFICATE_ALIGNMENT != 0) {
        *error = "the certificate table at " + hex_text(offset) + " is not 8-byte aligned";
        return false;
    }
    if (!span_fits(offset, size, pe.size) || offset + uint64_t{size} != pe.size) {
        *error = "the certificate table (" + hex_text(offset) + ", " + hex_text(size) +
                 " bytes) does not end where the file ends (" + hex_text(pe.size) + ")";
        return false;
    }
    if (offset < image_data_end(pe)) {
        *error = "the certificate table at " + hex_text(offset) + " overlaps the image's data";
        return false;
    }
    table->offset = offset;
    table->size = size;
    return true;
}

// Each WIN_CERTIFICATE of the table, revision 2.0 and PKCS#7 SignedData,
// followed by zeros up to the next 8-byte boundary; the last one's padding
// ends the table. *entries receives each entry's certificate bytes.
struct Span {
    const uint8_t* bytes;
    uint64_t size;
};

bool walk_entries(const PeImage& pe, const CertificateTable& table, std::vector<Span>* entries,
                  std::string* error) {
    const uint64_t end = table.offset + table.size;
    uint64_t at = table.offset;
    while (at < end) {
        if (entries->size() == MAX_SIGNATURES) {
            *error = "the certificate table holds more than " + std::to_string(MAX_SIGNATURES) +
                     " entries";
            return false;
        }
        const uint8_t* header = pe.bytes + at;
        const uint64_t length = end - at < CERTIFICATE_HEADER_SIZE ? 0 : read_le32(header);
        if (length < CERTIFICATE_HEADER_SIZE || length > end - at || align_up(at + length) > end) {
            *error = "the certificate entry at " + hex_text(at) + " has length " +
                     hex_text(length) + ", which does not fit the table";
            return false;
        }
        if (read_le16(header + 4) != CERTIFICATE_REVISION_2_0 ||
            read_le16(header + 6) != CERTIFICATE_TYPE_PKCS_SIGNED_DATA) {
            *error = "the certificate entry at " + hex_text(at) +
                     " is not revision 2.0 PKCS#7 signed data";
            return false;
        }
        const uint64_t next = align_up(at + length);
        if (!all_zero(pe.bytes + at + length, next - (at + length))) {
            *error = "the padding after the certificate entry at " + hex_text(at) + " is not zero";
            return false;
        }
        entries->push_back(
            Span{header + CERTIFICATE_HEADER_SIZE, length - CERTIFICATE_HEADER_SIZE});
        at = next;
    }
    return true;
}

}  // namespace

namespace {

// The certificate bytes of each entry, and the signatures nested in them,
// read in order: the first entry's signature comes first. The DER of an
// entry may be followed by zeros that round its length up.
bool read_signatures(const std::vector<Span>& entries,
                     std::vector<AuthenticodeSignature>* signatures) {
    std::vector<std::vector<uint8_t>> nested;
    for (const Span& entry : entries) {
        AuthenticodeSignature signature;
        size_t used = 0;
        if (!read_authenticode_signature(entry.bytes, entry.size, &used, &signature, &nested) ||
            entry.size - used >= CERTIFICATE_ALIGNMENT ||
            !all_zero(entry.bytes + used, entry.size - used)) {
            return false;
        }
        signatures->push_back(signature);
    }
    // nested grows by the signatures nested in nested ones.
    for (size_t i = 0; i < nested.size(); ++i) {
        if (signatures->size() == MAX_SIGNATURES) return false;
        AuthenticodeSignature signature;
        size_t used = 0;
        const std::vector<uint8_t> next = nested[i];
        if (!read_authenticode_signature(next.data(), next.size(), &used, &signature, &nested) ||
            used != next.size()) {
            return false;
        }
        signatures->push_back(signature);
    }
    return true;
}

const char* algorithm_name(const AuthenticodeSignature& signature) {
    if (!signature.known_algorithm) return "";
    switch (signature.algorithm) {
        case HashAlgorithm::HASH_SHA1:
            return "SHA-1";
        case HashAlgorithm::HASH_SHA256:
            return "SHA-256";
        case HashAlgorithm::HASH_SHA384:
            return "SHA-384";
        case HashAlgorithm::HASH_SHA512:
            break;
    }
    return "SHA-512";
}

// The Authenticode digest: every byte before the certificate table but the
// checksum and the table's directory entry, the two fields that signing
// itself rewrites. Hashing the file in order, rather than the headers and
// then each section, leaves no byte outside the digest that could change
// unseen; for an image whose sections follow the headers back to back, as
// linkers and our writer lay them out, both orders hash the same bytes.
std::vector<uint8_t> image_digest(const PeImage& pe, HashAlgorithm algorithm, uint64_t end) {
    const SignedFields fields = signed_fields(pe);
    HashState state;
    hash_start(&state, algorithm);
    hash_update(&state, pe.bytes, fields.checksum);
    hash_update(&state, pe.bytes + fields.checksum + 4, fields.directory - (fields.checksum + 4));
    const uint64_t after = fields.directory + PE_DATA_DIRECTORY_SIZE;
    hash_update(&state, pe.bytes + after, end - after);
    return hash_finish(&state);
}

SignatureVerdict mathematics_verdict(SignatureMathematics mathematics) {
    switch (mathematics) {
        case SignatureMathematics::MATHEMATICS_VERIFIED:
            return SignatureVerdict::SIGNATURE_OK;
        case SignatureMathematics::MATHEMATICS_DIGEST_MISMATCH:
            return SignatureVerdict::SIGNATURE_DIGEST_MISMATCH;
        case SignatureMathematics::MATHEMATICS_SIGNER_FAILED:
            return SignatureVerdict::SIGNATURE_NOT_VERIFIED;
        case SignatureMathematics::MATHEMATICS_TIMESTAMP_FAILED:
            return SignatureVerdict::SIGNATURE_TIMESTAMP_NOT_VERIFIED;
        case SignatureMathematics::MATHEMATICS_TIMESTAMP_OTHER:
            break;
    }
    return SignatureVerdict::SIGNATURE_TIMESTAMP_OTHER;
}

// Every signature's digest against the image's and its mathematics, the
// SHA-1 rule, then the checksum that a signer must set last.
SignatureVerdict judge_signatures(const std::vector<uint8_t>& image, const PeImage& pe,
                                  const CertificateTable& table,
                                  const std::vector<AuthenticodeSignature>& signatures) {
    bool strong = false;
    for (const AuthenticodeSignature& signature : signatures) {
        if (!signature.known_algorithm) return SignatureVerdict::SIGNATURE_MALFORMED;
        if (image_digest(pe, signature.algorithm, table.offset) != signature.digest) {
            return SignatureVerdict::SIGNATURE_OTHER_IMAGE;
        }
        const SignatureVerdict mathematics = mathematics_verdict(signature.mathematics);
        if (mathematics != SignatureVerdict::SIGNATURE_OK) return mathematics;
        strong = strong || signature.algorithm != HashAlgorithm::HASH_SHA1;
    }
    if (!strong) return SignatureVerdict::SIGNATURE_SHA1_ONLY;
    const uint64_t checksum_at = signed_fields(pe).checksum;
    if (read_le32(image.data() + checksum_at) != pe_checksum(image, checksum_at)) {
        return SignatureVerdict::SIGNATURE_IMAGE_CHANGED;
    }
    return SignatureVerdict::SIGNATURE_OK;
}

void fill_info(const std::vector<AuthenticodeSignature>& signatures, SignatureInfo* info) {
    if (info == nullptr || signatures.empty()) return;
    const AuthenticodeSignature& first = signatures[0];
    info->digest_algorithm = algorithm_name(first);
    info->subject = first.subject;
    info->valid_from = first.valid_from;
    info->valid_to = first.valid_to;
    info->timestamp = first.timestamp;
    info->signature_count = signatures.size();
}

// Bytes [0, size of before) of after equal before's, the two signing
// fields aside.
bool same_outside_signature(const std::vector<uint8_t>& before, const PeImage& pe,
                            const std::vector<uint8_t>& after) {
    if (after.size() < before.size()) return false;
    const SignedFields fields = signed_fields(pe);
    const bool has_directory = pe.directory_count > PE_CERTIFICATE_DIRECTORY;
    for (uint64_t i = 0; i < before.size(); ++i) {
        if (i >= fields.checksum && i < fields.checksum + 4) continue;
        if (has_directory && i >= fields.directory &&
            i < fields.directory + PE_DATA_DIRECTORY_SIZE) {
            continue;
        }
        if (before[i] != after[i]) return false;
    }
    return true;
}

// The image's headers, its table's place and the table's entries. An image
// without a table has none.
struct OpenTable {
    PeImage pe;
    CertificateTable table;
    std::vector<Span> entries;
};

bool open_table(const std::vector<uint8_t>& image, OpenTable* open, std::string* error) {
    return read_pe_image(image.data(), image.size(), &open->pe, error) &&
           locate_table(open->pe, &open->table, error) &&
           walk_entries(open->pe, open->table, &open->entries, error);
}

}  // namespace

const char* signature_verdict_text(SignatureVerdict verdict) {
    switch (verdict) {
        case SignatureVerdict::SIGNATURE_OK:
            return "covers this image";
        case SignatureVerdict::SIGNATURE_NONE:
            return "not signed";
        case SignatureVerdict::SIGNATURE_SHA1_ONLY:
            return "signed with SHA-1 only";
        case SignatureVerdict::SIGNATURE_IMAGE_CHANGED:
            return "the signer changed the image outside the signature";
        case SignatureVerdict::SIGNATURE_OTHER_IMAGE:
            return "the signature covers another image";
        case SignatureVerdict::SIGNATURE_MALFORMED:
            return "the certificate table is malformed";
        case SignatureVerdict::SIGNATURE_DIGEST_MISMATCH:
            return "the signed message digest is not the digest of the signed content";
        case SignatureVerdict::SIGNATURE_NOT_VERIFIED:
            return "the signer's signature does not verify";
        case SignatureVerdict::SIGNATURE_TIMESTAMP_NOT_VERIFIED:
            return "the timestamp's signature does not verify";
        case SignatureVerdict::SIGNATURE_TIMESTAMP_OTHER:
            break;
    }
    return "the timestamp stamps another signature";
}

SignatureVerdict check_signature(const std::vector<uint8_t>& image, SignatureInfo* info) {
    if (info != nullptr) *info = SignatureInfo{};
    OpenTable open;
    std::string error;
    if (!open_table(image, &open, &error)) return SignatureVerdict::SIGNATURE_MALFORMED;
    if (open.table.size == 0) return SignatureVerdict::SIGNATURE_NONE;
    std::vector<AuthenticodeSignature> signatures;
    const bool parsed = read_signatures(open.entries, &signatures);
    fill_info(signatures, info);
    if (!parsed) return SignatureVerdict::SIGNATURE_MALFORMED;
    return judge_signatures(image, open.pe, open.table, signatures);
}

SignatureVerdict check_signed_setup(const std::vector<uint8_t>& unsigned_setup,
                                    const std::vector<uint8_t>& signed_setup, SignatureInfo* info) {
    if (info != nullptr) *info = SignatureInfo{};
    PeImage before;
    PeImage after;
    CertificateTable table;
    std::string error;
    if (!read_pe_image(unsigned_setup.data(), unsigned_setup.size(), &before, &error) ||
        !same_outside_signature(unsigned_setup, before, signed_setup)) {
        return SignatureVerdict::SIGNATURE_IMAGE_CHANGED;
    }
    if (!read_pe_image(signed_setup.data(), signed_setup.size(), &after, &error) ||
        !locate_table(after, &table, &error)) {
        return SignatureVerdict::SIGNATURE_MALFORMED;
    }
    // What follows the setup up to the table (or the end) may only be the
    // zeros that align the table.
    const uint64_t size = unsigned_setup.size();
    const uint64_t tail_end = table.size == 0 ? signed_setup.size() : table.offset;
    if (tail_end < size) return SignatureVerdict::SIGNATURE_MALFORMED;
    if (!all_zero(signed_setup.data() + size, tail_end - size) ||
        tail_end - size >= CERTIFICATE_ALIGNMENT) {
        return SignatureVerdict::SIGNATURE_IMAGE_CHANGED;
    }
    if (table.size == 0) return SignatureVerdict::SIGNATURE_NONE;
    return check_signature(signed_setup, info);
}

bool strip_signature(const std::vector<uint8_t>& image, std::vector<uint8_t>* unsigned_image,
                     std::string* error) {
    OpenTable open;
    if (!open_table(image, &open, error)) return false;
    const PeImage& pe = open.pe;
    const CertificateTable& table = open.table;
    if (table.size == 0) {
        *unsigned_image = image;
        return true;
    }
    // The zeros that aligned the table go too, but never a byte of the
    // image's own data.
    uint64_t end = table.offset;
    const uint64_t data_end = image_data_end(pe);
    while (end > data_end && table.offset - end < CERTIFICATE_ALIGNMENT - 1 &&
           image[end - 1] == 0) {
        --end;
    }
    unsigned_image->assign(image.begin(), image.begin() + static_cast<ptrdiff_t>(end));
    const SignedFields fields = signed_fields(pe);
    for (uint64_t i = 0; i < PE_DATA_DIRECTORY_SIZE; ++i)
        (*unsigned_image)[fields.directory + i] = 0;
    const uint32_t checksum = pe_checksum(*unsigned_image, fields.checksum);
    for (uint64_t i = 0; i < 4; ++i) {
        (*unsigned_image)[fields.checksum + i] = static_cast<uint8_t>(checksum >> (8 * i));
    }
    return true;
}
