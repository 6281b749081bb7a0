/*
 * Finds single bytes of a signed PE image's signature to corrupt, and rebuilds signatures with
 * chosen parts changed. Both ways start by decoding the first entry of the certificate table with
 * libcrypto. To locate a field, its decoded value is searched for in the raw file, and offset 0
 * stands for "not found"; flipped_at then changes one byte there. To rebuild, the decoded
 * structure is edited in memory, encoded again and put on the image stripped of its old signature.
 * Signer pointers are borrowed from the decoded structure, which must therefore outlive them.
 */
#include "tests/tools/signature_faults.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "tests/tools/pe_builder.h"
#include "tests/tools/signing_fixture.h"
#include "tools/common/authenticode.h"

namespace signature_faults {

namespace {

using Pkcs7 = std::unique_ptr<PKCS7, decltype(&PKCS7_free)>;

// WIN_CERTIFICATE's header before the signature's DER.
constexpr size_t ENTRY_HEADER = 8;

// The first signature of the image, decoded; null when there is none.
Pkcs7 first_signature(const Bytes& signed_image) {
    const Bytes table = signing_test::certificate_table(signed_image);
    // This also keeps the subtraction below from wrapping round when the table is empty or shorter
    // than its header.
    if (table.size() <= ENTRY_HEADER) return Pkcs7(nullptr, PKCS7_free);
    // d2i_PKCS7 moves the pointer it is given, so it gets a variable of its own. It reads one
    // structure and ignores the padding after it; if the bytes don't decode, the result is null as
    // well.
    const unsigned char* at = table.data() + ENTRY_HEADER;
    return Pkcs7(d2i_PKCS7(nullptr, &at, static_cast<long>(table.size() - ENTRY_HEADER)),
                 PKCS7_free);
}

// The pointer returned belongs to p7 and must not be freed or used after it. A signature with no
// signers gives null too, since the stack lookup returns null for an index out of range.
PKCS7_SIGNER_INFO* signer_of(PKCS7* p7) {
    if (p7 == nullptr || !PKCS7_type_is_signed(p7)) return nullptr;
    return sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
}

// Where needle's bytes first lie in haystack; 0 when nowhere.
size_t find_bytes(const Bytes& haystack, const unsigned char* needle, size_t size) {
    // An empty needle would be "found" at the start; it is treated as absent instead.
    if (size == 0) return 0;
    const auto found = std::search(haystack.begin(), haystack.end(), needle, needle + size);
    // Zero can mean "nowhere" because a PE image begins with its DOS header, so no signature field
    // lies at offset 0. Of several occurrences the first one counts.
    return found == haystack.end() ? 0 : static_cast<size_t>(found - haystack.begin());
}

size_t find_string(const Bytes& haystack, const ASN1_STRING* value) {
    // Lookups that found no attribute hand their null straight in here, and it becomes the same 0
    // as a value that isn't in the file.
    if (value == nullptr) return 0;
    return find_bytes(haystack, ASN1_STRING_get0_data(value),
                      static_cast<size_t>(ASN1_STRING_length(value)));
}

// The signing time: the attribute's whole encoding is searched, since the
// certificate's validity may hold the same UTCTime; the byte is the
// seconds' last digit, whose flip keeps the time valid.
size_t signing_time_offset(const Bytes& image, PKCS7_SIGNER_INFO* signer) {
    // The count of a null stack is -1, so a signer without signed attributes skips the loop and
    // gets 0.
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(signer->auth_attr); ++i) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(signer->auth_attr, i);
        if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute)) != NID_pkcs9_signingTime) continue;
        unsigned char* der = nullptr;
        const int length = i2d_X509_ATTRIBUTE(attribute, &der);
        // With the attribute at 1000 and 30 bytes long, the result is 1028, the byte before the
        // final 'Z' at 1029. Flipping the lowest bit turns '5' into '4' and '9' into '8', so a
        // digit remains a digit.
        const size_t at = length > 2 ? find_bytes(image, der, static_cast<size_t>(length)) : 0;
        // The buffer was allocated by i2d_X509_ATTRIBUTE and is freed before either outcome
        // returns; what follows needs only the offset and the length.
        OPENSSL_free(der);
        // "...SSZ": the last digit is two bytes before the end.
        return at == 0 ? 0 : at + static_cast<size_t>(length) - 2;
    }
    return 0;
}

// SpcPeImageData's flags: the BIT STRING's last byte, the first BIT STRING
// in the content.
size_t indirect_data_offset(const Bytes& image, PKCS7* p7) {
    // libcrypto has no type of its own for this content, so it is kept as a generic value whose
    // sequence holds the full encoding, tag and length included. That is why it can be searched
    // for in the file as it stands.
    const ASN1_TYPE* content = p7->d.sign->contents->d.other;
    if (content == nullptr || ASN1_TYPE_get(content) != V_ASN1_SEQUENCE) return 0;
    const ASN1_STRING* sequence = content->value.sequence;
    const size_t at = find_string(image, sequence);
    const unsigned char* bytes = ASN1_STRING_get0_data(sequence);
    const size_t size = static_cast<size_t>(ASN1_STRING_length(sequence));
    // The SpcLink that every osslsigncode writes into SpcPeImageData, the
    // BMPString "<<<Obsolete>>>": its flags before it are a bit string of
    // one byte in 2.9 and an empty one in 2.5, so the link is the byte
    // both have.
    static const uint8_t OBSOLETE[] = {0x00, '<', 0x00, '<', 0x00, '<'};
    // The bound is an addition, so a content shorter than the pattern ends the loop at once
    // instead of wrapping. When the content wasn't found in the file, at is 0 and nothing is
    // scanned.
    for (size_t i = 0; at != 0 && i + sizeof OBSOLETE < size; ++i) {
        // One is added to skip the leading zero byte and land on the first '<', which a flip turns
        // into '='. With the content at 2000 and the match at 20, the offset is 2021. No length
        // byte is touched, so the structure still decodes.
        if (std::equal(OBSOLETE, OBSOLETE + sizeof OBSOLETE, bytes + i)) return at + i + 1;
    }
    return 0;
}

// The value of the signer's first unsigned attribute of type oid (a
// timestamp token, a nested signature), decoded.
Pkcs7 first_unsigned(PKCS7_SIGNER_INFO* signer, const std::string& type) {
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(signer->unauth_attr); ++i) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(signer->unauth_attr, i);
        char oid[64];
        // The last argument asks for the dotted number, never a name, so the comparison doesn't
        // depend on which types libcrypto has names for. An identifier too long for the buffer is
        // cut and matches neither type looked for here.
        OBJ_obj2txt(oid, sizeof oid, X509_ATTRIBUTE_get0_object(attribute), 1);
        if (oid != type) continue;
        const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
        // Only the first attribute of the type is considered: if its value isn't a sequence, the
        // answer is null and later attributes aren't tried.
        if (value == nullptr || ASN1_TYPE_get(value) != V_ASN1_SEQUENCE) break;
        const unsigned char* at = ASN1_STRING_get0_data(value->value.sequence);
        // The result is a separate decoded object that the caller owns. Its values still appear
        // byte for byte in the outer file, because the inner signature is embedded there whole.
        return Pkcs7(d2i_PKCS7(nullptr, &at, ASN1_STRING_length(value->value.sequence)),
                     PKCS7_free);
    }
    return Pkcs7(nullptr, PKCS7_free);
}

// The signature value of the signer's first counter-signature.
size_t countersignature_offset(const Bytes& image, PKCS7_SIGNER_INFO* signer) {
    const ASN1_TYPE* value = PKCS7_get_attribute(signer, NID_pkcs9_countersignature);
    if (value == nullptr || ASN1_TYPE_get(value) != V_ASN1_SEQUENCE) return 0;
    const unsigned char* at = ASN1_STRING_get0_data(value->value.sequence);
    PKCS7_SIGNER_INFO* counter =
        d2i_PKCS7_SIGNER_INFO(nullptr, &at, ASN1_STRING_length(value->value.sequence));
    // The search has to run before the free below, since enc_digest belongs to counter.
    const size_t offset = counter == nullptr ? 0 : find_string(image, counter->enc_digest);
    PKCS7_SIGNER_INFO_free(counter);
    return offset;
}

// The image before signing with p7 as its one signature, in a table entry
// padded to 8 bytes.
Bytes with_signature(const Bytes& signed_image, PKCS7* p7) {
    unsigned char* der = nullptr;
    const int length = i2d_PKCS7(p7, &der);
    Bytes unsigned_image;
    std::string error;
    // When encoding failed, the strip is not attempted. Either failure gives an empty image, which
    // the callers pass on as their own failure.
    if (length <= 0 || !strip_signature(signed_image, &unsigned_image, &error)) {
        OPENSSL_free(der);
        return {};
    }
    // The entry starts as eight zero bytes and the DER is appended to them; the header's fields
    // are filled in afterwards, when the total is known.
    Bytes entry(ENTRY_HEADER);
    entry.insert(entry.end(), der, der + length);
    OPENSSL_free(der);
    // The length is written before the padding is added and doesn't count it: DER of 1501 bytes
    // gives 1509 in the field, and the entry then grows to 1512.
    pe_test::put_le32(&entry, 0, static_cast<uint32_t>(entry.size()));
    // Revision 2.0, and below it the type for PKCS#7 signed data, the two header fields of
    // WIN_CERTIFICATE.
    pe_test::put_le16(&entry, 4, 0x0200);
    pe_test::put_le16(&entry, 6, 0x0002);
    entry.resize((entry.size() + 7) / 8 * 8, 0);
    return signing_test::with_table(unsigned_image, entry);
}

// The caller owns the key. Null covers both a file that can't be opened and one that holds no
// readable key; BIO_free accepts the null of the first case.
EVP_PKEY* read_key(const std::string& path) {
    BIO* file = BIO_new_file(path.c_str(), "r");
    EVP_PKEY* key =
        file == nullptr ? nullptr : PEM_read_bio_PrivateKey(file, nullptr, nullptr, nullptr);
    BIO_free(file);
    return key;
}

X509* read_certificate(const std::string& path) {
    BIO* file = BIO_new_file(path.c_str(), "r");
    X509* certificate =
        file == nullptr ? nullptr : PEM_read_bio_X509(file, nullptr, nullptr, nullptr);
    BIO_free(file);
    return certificate;
}

}  // namespace

// The switch has no default, so a compiler that checks enumerations can point out a Field added
// without a name. The last one breaks out to the final return, which gives every path a value.
const char* field_name(Field field) {
    switch (field) {
        case Field::SIGNER_SIGNATURE:
            return "the signer's signature value";
        case Field::MESSAGE_DIGEST:
            return "the messageDigest attribute";
        case Field::SIGNING_TIME:
            return "the signingTime attribute";
        case Field::INDIRECT_DATA:
            return "the signed content's link";
        case Field::TIMESTAMP_SIGNATURE:
            return "the timestamp token's signature value";
        case Field::NESTED_SIGNATURE:
            return "the nested signature's signature value";
        case Field::COUNTERSIGNATURE:
            break;
    }
    return "the counter-signature's signature value";
}

size_t field_offset(const Bytes& signed_image, Field field) {
    Pkcs7 p7 = first_signature(signed_image);
    // signer points into p7, which therefore stays a named local until the function ends.
    PKCS7_SIGNER_INFO* signer = signer_of(p7.get());
    if (signer == nullptr) return 0;
    switch (field) {
        case Field::SIGNER_SIGNATURE:
            return find_string(signed_image, signer->enc_digest);
        case Field::MESSAGE_DIGEST:
            return find_string(signed_image, PKCS7_digest_from_attributes(signer->auth_attr));
        case Field::SIGNING_TIME:
            return signing_time_offset(signed_image, signer);
        case Field::INDIRECT_DATA:
            return indirect_data_offset(signed_image, p7.get());
        case Field::COUNTERSIGNATURE:
            return countersignature_offset(signed_image, signer);
        // These two leave the switch because they share the path below: both are complete
        // signatures held in an unsigned attribute and differ only in its type.
        case Field::TIMESTAMP_SIGNATURE:
        case Field::NESTED_SIGNATURE:
            break;
    }
    Pkcs7 inner =
        first_unsigned(signer, field == Field::TIMESTAMP_SIGNATURE ? "1.3.6.1.4.1.311.3.3.1"
                                                                   : "1.3.6.1.4.1.311.2.4.1");
    PKCS7_SIGNER_INFO* inner_signer = signer_of(inner.get());
    return inner_signer == nullptr ? 0 : find_string(signed_image, inner_signer->enc_digest);
}

Bytes flipped_at(const Bytes& image, size_t offset) {
    Bytes out = image;
    // at() throws when the offset is past the end. The input is not modified, and the checksum is
    // set after the flip because it covers the flipped byte.
    out.at(offset) ^= 0x01;
    signing_test::fix_checksum(&out);
    return out;
}

Bytes resigned_for_other_content(const Bytes& signed_image, const std::string& key_path) {
    Pkcs7 p7 = first_signature(signed_image);
    PKCS7_SIGNER_INFO* signer = signer_of(p7.get());
    // This is the string inside the decoded attributes, not a copy, so setting it below changes
    // what is encoded and signed next.
    ASN1_OCTET_STRING* digest =
        signer == nullptr ? nullptr : PKCS7_digest_from_attributes(signer->auth_attr);
    if (digest == nullptr || ASN1_STRING_length(digest) == 0) return {};
    Bytes changed(ASN1_STRING_get0_data(digest),
                  ASN1_STRING_get0_data(digest) + ASN1_STRING_length(digest));
    changed[0] ^= 0x01;
    ASN1_OCTET_STRING_set(digest, changed.data(), static_cast<int>(changed.size()));

    unsigned char* attributes = nullptr;
    // What a signer signs is the attributes encoded as a SET, not with the context tag they carry
    // in the file. PKCS7_ATTR_VERIFY gives that form and keeps their stored order; any other
    // encoding would yield a signature that doesn't verify.
    const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(signer->auth_attr), &attributes,
                                     ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    EVP_PKEY* key = read_key(key_path);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t size = 0;
    Bytes signature;
    // Any step that fails skips the rest, so the three frees below run on every path. SHA-256 is
    // fixed here while the signer's recorded algorithm is left alone, so signed_image must have
    // been signed with SHA-256.
    bool signed_ok =
        length > 0 && key != nullptr && context != nullptr &&
        EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(context, nullptr, &size, attributes, static_cast<size_t>(length)) == 1;
    if (signed_ok) {
        // The first call only reported the largest size possible; the second writes the signature
        // and sets the real size, to which the buffer is then cut. For RSA the two are equal, for
        // ECDSA the real one can be smaller.
        signature.resize(size);
        signed_ok = EVP_DigestSign(context, signature.data(), &size, attributes,
                                   static_cast<size_t>(length)) == 1;
        signature.resize(size);
    }
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    OPENSSL_free(attributes);
    if (!signed_ok || ASN1_OCTET_STRING_set(signer->enc_digest, signature.data(),
                                            static_cast<int>(signature.size())) != 1) {
        return {};
    }
    return with_signature(signed_image, p7.get());
}

namespace {

// A counter-signature by certificate and key over value, DER.
Bytes countersignature_der(X509* certificate, EVP_PKEY* key, const Bytes& value) {
    PKCS7_SIGNER_INFO* counter = PKCS7_SIGNER_INFO_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    unsigned char* der = nullptr;
    int length = 0;
    // The attributes must all be in place before PKCS7_SIGNER_INFO_sign, since it signs their
    // encoding. The null time stands for the current time, and the digest is that of value, the
    // bytes being countersigned. A failure anywhere leaves length at 0 and the result empty.
    if (counter != nullptr && PKCS7_SIGNER_INFO_set(counter, certificate, key, EVP_sha256()) == 1 &&
        // As Authenticode time-stamping servers write it: content type
        // data, the signing time, the message digest.
        PKCS7_add_signed_attribute(counter, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                   OBJ_nid2obj(NID_pkcs7_data)) == 1 &&
        PKCS7_add0_attrib_signing_time(counter, nullptr) == 1 &&
        EVP_Digest(value.data(), value.size(), digest, &digest_size, EVP_sha256(), nullptr) == 1 &&
        PKCS7_add1_attrib_digest(counter, digest, static_cast<int>(digest_size)) == 1 &&
        PKCS7_SIGNER_INFO_sign(counter) == 1) {
        length = i2d_PKCS7_SIGNER_INFO(counter, &der);
    }
    PKCS7_SIGNER_INFO_free(counter);
    Bytes out;
    if (length > 0) out.assign(der, der + length);
    OPENSSL_free(der);
    return out;
}

}  // namespace

Bytes with_countersignature(const Bytes& signed_image, const std::string& cert_path,
                            const std::string& key_path, bool of_other_value) {
    Pkcs7 p7 = first_signature(signed_image);
    PKCS7_SIGNER_INFO* signer = signer_of(p7.get());
    X509* certificate = read_certificate(cert_path);
    EVP_PKEY* key = read_key(key_path);
    Bytes out;
    if (signer != nullptr && certificate != nullptr && key != nullptr) {
        // The signature value is copied, so the flip below leaves the signature itself intact.
        Bytes value(
            ASN1_STRING_get0_data(signer->enc_digest),
            ASN1_STRING_get0_data(signer->enc_digest) + ASN1_STRING_length(signer->enc_digest));
        // The counter-signature still verifies over its own attributes, but the digest in them is
        // of a value that isn't the signer's. This isolates the link between the two.
        if (of_other_value) value[0] ^= 0x01;
        const Bytes der = countersignature_der(certificate, key, value);
        ASN1_STRING* sequence = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
        if (!der.empty() && sequence != nullptr &&
            ASN1_STRING_set(sequence, der.data(), static_cast<int>(der.size())) == 1 &&
            PKCS7_add_attribute(signer, NID_pkcs9_countersignature, V_ASN1_SEQUENCE, sequence) ==
                1) {
            // Clearing the pointer makes the free below do nothing after success, while a failed
            // step still has its string freed there.
            sequence = nullptr;  // the attribute holds it now
            if (PKCS7_add_certificate(p7.get(), certificate) == 1) {
                out = with_signature(signed_image, p7.get());
            }
        }
        ASN1_STRING_free(sequence);
    }
    // PKCS7_add_certificate took its own reference, so this releases only the one from
    // read_certificate.
    X509_free(certificate);
    EVP_PKEY_free(key);
    return out;
}

Bytes with_timestamp_of(const Bytes& signed_image, const Bytes& other_signed) {
    Pkcs7 p7 = first_signature(signed_image);
    Pkcs7 other = first_signature(other_signed);
    PKCS7_SIGNER_INFO* signer = signer_of(p7.get());
    PKCS7_SIGNER_INFO* other_signer = signer_of(other.get());
    if (signer == nullptr || other_signer == nullptr) return {};
    // Swapping instead of copying leaves each structure owning exactly one stack, so both are
    // freed correctly. All unsigned attributes move, a nested signature included, and if the other
    // has none, the result has none. The signer's signature doesn't cover them and goes on
    // verifying.
    std::swap(signer->unauth_attr, other_signer->unauth_attr);
    return with_signature(signed_image, p7.get());
}

}  // namespace signature_faults
