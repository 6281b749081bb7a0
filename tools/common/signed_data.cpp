#include "tools/common/signed_data.h"

#include <limits.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <string.h>
#include <time.h>

#include <memory>

namespace {

using Pkcs7 = std::unique_ptr<PKCS7, decltype(&PKCS7_free)>;
using SignerInfo = std::unique_ptr<PKCS7_SIGNER_INFO, decltype(&PKCS7_SIGNER_INFO_free)>;
using SequenceAny = std::unique_ptr<ASN1_SEQUENCE_ANY, void (*)(ASN1_SEQUENCE_ANY*)>;
using DigestInfo = std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)>;
using TstInfo = std::unique_ptr<TS_TST_INFO, decltype(&TS_TST_INFO_free)>;
using VerifyContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

using Mathematics = SignatureMathematics;

// Object identifiers libcrypto has no name for, in dotted form.
constexpr char OID_SPC_INDIRECT_DATA[] = "1.3.6.1.4.1.311.2.1.4";
constexpr char OID_NESTED_SIGNATURE[] = "1.3.6.1.4.1.311.2.4.1";
// Where Authenticode keeps an RFC 3161 token; CMS's own place
// (id-aa-timeStampToken) is taken too.
constexpr char OID_MS_RFC3161_TIMESTAMP[] = "1.3.6.1.4.1.311.3.3.1";

bool is_oid(const ASN1_OBJECT* object, const char* dotted) {
    char text[80];
    const int length = OBJ_obj2txt(text, sizeof text, object, 1);
    return length > 0 && static_cast<size_t>(length) < sizeof text && strcmp(text, dotted) == 0;
}

void free_sequence(ASN1_SEQUENCE_ANY* sequence) { sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free); }

// The digest an algorithm identifier names, among the four the checks take.
bool digest_algorithm(const X509_ALGOR* algorithm, HashAlgorithm* out) {
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    switch (OBJ_obj2nid(object)) {
        case NID_sha1:
            *out = HashAlgorithm::HASH_SHA1;
            return true;
        case NID_sha256:
            *out = HashAlgorithm::HASH_SHA256;
            return true;
        case NID_sha384:
            *out = HashAlgorithm::HASH_SHA384;
            return true;
        case NID_sha512:
            *out = HashAlgorithm::HASH_SHA512;
            return true;
        default:
            return false;
    }
}

// A time as "2026-12-14 21:00:00 UTC"; false for one libcrypto cannot read.
bool time_text(const ASN1_TIME* time, std::string* text) {
    struct tm fields;
    if (time == nullptr || ASN1_TIME_to_tm(time, &fields) != 1) return false;
    char buffer[32];
    if (strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S UTC", &fields) == 0) return false;
    *text = buffer;
    return true;
}

// The name types a signer's subject shows, by their short names.
bool shown_name_type(int nid) {
    return nid == NID_commonName || nid == NID_organizationalUnitName ||
           nid == NID_organizationName || nid == NID_localityName ||
           nid == NID_stateOrProvinceName || nid == NID_countryName;
}

// A distinguished name as "CN=..., O=...": the usual types, most specific
// first, control characters shown as '?' (the name is shown, never used as a
// path or a key). A value that is not text is left out.
std::string name_text(const X509_NAME* name) {
    std::string text;
    for (int i = X509_NAME_entry_count(name) - 1; i >= 0; --i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        unsigned char* utf8 = nullptr;
        if (!shown_name_type(nid)) continue;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        if (length < 0) continue;
        if (!text.empty()) text += ", ";
        text += std::string(OBJ_nid2sn(nid)) + "=";
        for (int at = 0; at < length; ++at) {
            text.push_back(utf8[at] < 0x20 || utf8[at] == 0x7F ? '?' : static_cast<char>(utf8[at]));
        }
        OPENSSL_free(utf8);
    }
    return text;
}

// The certificate a SignerInfo names by issuer and serial number, among
// those given (either list may be null); null when none is.
X509* signer_certificate(const PKCS7_SIGNER_INFO* signer, STACK_OF(X509) * certificates,
                         STACK_OF(X509) * more) {
    const PKCS7_ISSUER_AND_SERIAL* id = signer->issuer_and_serial;
    if (id == nullptr) return nullptr;
    X509* found = certificates == nullptr
                      ? nullptr
                      : X509_find_by_issuer_and_serial(certificates, id->issuer, id->serial);
    if (found == nullptr && more != nullptr) {
        found = X509_find_by_issuer_and_serial(more, id->issuer, id->serial);
    }
    return found;
}

// The bytes a signer signed: the DER of its signed attributes, re-encoded
// with the SET OF tag that PKCS#7 hashes in place of the [0] they are sent
// under, in the order they came (a signer that sent them unsorted signed
// them so).
bool signed_attributes_der(const PKCS7_SIGNER_INFO* signer, std::vector<uint8_t>* der) {
    unsigned char* out = nullptr;
    const int length = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(signer->auth_attr), &out,
                                     ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    if (length <= 0) return false;
    der->assign(out, out + length);
    OPENSSL_free(out);
    return true;
}

bool signature_verifies(X509* certificate, HashAlgorithm algorithm,
                        const ASN1_OCTET_STRING* signature, const std::vector<uint8_t>& data) {
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    VerifyContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return key != nullptr && context != nullptr && signature != nullptr &&
           EVP_DigestVerifyInit(context.get(), nullptr, hash_evp_digest(algorithm), nullptr, key) ==
               1 &&
           EVP_DigestVerify(context.get(), ASN1_STRING_get0_data(signature),
                            static_cast<size_t>(ASN1_STRING_length(signature)), data.data(),
                            data.size()) == 1;
}

// A SignerInfo over content (the bytes its message digest covers): with
// signed attributes, their messageDigest must be the content's digest and
// the signature is over the attributes; without, over the content itself.
Mathematics verify_signer(const PKCS7_SIGNER_INFO* signer, X509* certificate,
                          const uint8_t* content, size_t content_size) {
    HashAlgorithm algorithm;
    if (!digest_algorithm(signer->digest_alg, &algorithm)) {
        return Mathematics::MATHEMATICS_SIGNER_FAILED;
    }
    std::vector<uint8_t> signed_bytes(content, content + content_size);
    if (sk_X509_ATTRIBUTE_num(signer->auth_attr) > 0) {
        const ASN1_OCTET_STRING* claimed = PKCS7_digest_from_attributes(signer->auth_attr);
        const std::vector<uint8_t> digest = hash_bytes(algorithm, content, content_size);
        if (claimed == nullptr || digest.empty() ||
            static_cast<size_t>(ASN1_STRING_length(claimed)) != digest.size() ||
            memcmp(ASN1_STRING_get0_data(claimed), digest.data(), digest.size()) != 0) {
            return Mathematics::MATHEMATICS_DIGEST_MISMATCH;
        }
        if (!signed_attributes_der(signer, &signed_bytes)) {
            return Mathematics::MATHEMATICS_SIGNER_FAILED;
        }
    }
    if (certificate == nullptr ||
        !signature_verifies(certificate, algorithm, signer->enc_digest, signed_bytes)) {
        return Mathematics::MATHEMATICS_SIGNER_FAILED;
    }
    return Mathematics::MATHEMATICS_VERIFIED;
}

// A SignedData's one SignerInfo and its encapsulated content of type
// content_nid, or of the type whose dotted identifier is content_oid.
struct OpenSignedData {
    PKCS7_SIGNER_INFO* signer = nullptr;
    ASN1_TYPE* content = nullptr;
    STACK_OF(X509) * certificates = nullptr;
};

bool open_signed_data(PKCS7* p7, const char* content_oid, int content_nid, OpenSignedData* open) {
    if (p7 == nullptr || !PKCS7_type_is_signed(p7) || p7->d.sign == nullptr) return false;
    PKCS7* inner = p7->d.sign->contents;
    if (inner == nullptr || inner->type == nullptr) return false;
    const bool type_matches = content_oid != nullptr ? is_oid(inner->type, content_oid)
                                                     : OBJ_obj2nid(inner->type) == content_nid;
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
    if (!type_matches || inner->d.other == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) != 1) {
        return false;
    }
    open->signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    open->content = inner->d.other;
    open->certificates = p7->d.sign->cert;
    return true;
}

// The value bytes of a DER element: its content without the tag and length.
// Authenticode's messageDigest covers exactly these of SpcIndirectDataContent,
// not the SEQUENCE's own header.
bool element_value(const ASN1_STRING* element, const uint8_t** value, size_t* size) {
    const unsigned char* at = ASN1_STRING_get0_data(element);
    const long whole = ASN1_STRING_length(element);
    long length = 0;
    int tag = 0;
    int tag_class = 0;
    const unsigned char* start = at;
    if ((ASN1_get_object(&at, &length, &tag, &tag_class, whole) & 0x80) != 0) return false;
    if (length != whole - (at - start)) return false;
    *value = at;
    *size = static_cast<size_t>(length);
    return true;
}

// SpcIndirectDataContent: the data it describes (not read), then a
// DigestInfo with the image digest's algorithm and value.
bool read_image_digest(const ASN1_STRING* content, AuthenticodeSignature* signature) {
    const unsigned char* at = ASN1_STRING_get0_data(content);
    const long size = ASN1_STRING_length(content);
    SequenceAny fields(d2i_ASN1_SEQUENCE_ANY(nullptr, &at, size), free_sequence);
    if (fields == nullptr || at != ASN1_STRING_get0_data(content) + size ||
        sk_ASN1_TYPE_num(fields.get()) != 2) {
        return false;
    }
    const ASN1_TYPE* digest_field = sk_ASN1_TYPE_value(fields.get(), 1);
    if (ASN1_TYPE_get(digest_field) != V_ASN1_SEQUENCE) return false;
    const ASN1_STRING* encoded = digest_field->value.sequence;
    at = ASN1_STRING_get0_data(encoded);
    DigestInfo info(d2i_X509_SIG(nullptr, &at, ASN1_STRING_length(encoded)), X509_SIG_free);
    if (info == nullptr) return false;
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* digest = nullptr;
    X509_SIG_get0(info.get(), &algorithm, &digest);
    const unsigned char* bytes = ASN1_STRING_get0_data(digest);
    signature->digest.assign(bytes, bytes + ASN1_STRING_length(digest));
    signature->known_algorithm = digest_algorithm(algorithm, &signature->algorithm);
    return true;
}

// An RFC 3161 token (a SignedData over a TSTInfo) on the signature value
// stamped: its signer's signature with the certificate it carries (or the
// outer signature carries), and a message imprint that is the digest of the
// stamped signature value. *time is its genTime. False when it does not
// parse.
bool check_token(const ASN1_STRING* encoded, const ASN1_OCTET_STRING* stamped,
                 STACK_OF(X509) * outer_certificates, Mathematics* result, std::string* time) {
    const unsigned char* at = ASN1_STRING_get0_data(encoded);
    Pkcs7 token(d2i_PKCS7(nullptr, &at, ASN1_STRING_length(encoded)), PKCS7_free);
    OpenSignedData open;
    if (!open_signed_data(token.get(), nullptr, NID_id_smime_ct_TSTInfo, &open) ||
        ASN1_TYPE_get(open.content) != V_ASN1_OCTET_STRING) {
        return false;
    }
    const ASN1_OCTET_STRING* octets = open.content->value.octet_string;
    const unsigned char* tst_bytes = ASN1_STRING_get0_data(octets);
    const long tst_size = ASN1_STRING_length(octets);
    at = tst_bytes;
    TstInfo tst(d2i_TS_TST_INFO(nullptr, &at, tst_size), TS_TST_INFO_free);
    if (tst == nullptr || !time_text(TS_TST_INFO_get_time(tst.get()), time)) return false;
    X509* certificate = signer_certificate(open.signer, open.certificates, outer_certificates);
    if (verify_signer(open.signer, certificate, tst_bytes, static_cast<size_t>(tst_size)) !=
        Mathematics::MATHEMATICS_VERIFIED) {
        *result = Mathematics::MATHEMATICS_TIMESTAMP_FAILED;
        return true;
    }
    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(tst.get());
    HashAlgorithm algorithm;
    const ASN1_OCTET_STRING* message = TS_MSG_IMPRINT_get_msg(imprint);
    if (!digest_algorithm(TS_MSG_IMPRINT_get_algo(imprint), &algorithm)) return false;
    const std::vector<uint8_t> digest =
        hash_bytes(algorithm, ASN1_STRING_get0_data(stamped),
                   static_cast<size_t>(ASN1_STRING_length(stamped)));
    if (static_cast<size_t>(ASN1_STRING_length(message)) != digest.size() ||
        memcmp(ASN1_STRING_get0_data(message), digest.data(), digest.size()) != 0) {
        *result = Mathematics::MATHEMATICS_TIMESTAMP_OTHER;
    }
    return true;
}

// The older Authenticode counter-signature: a SignerInfo whose message
// digest covers the stamped signature value, signed by a certificate of the
// outer signature's. *time is its signingTime.
bool check_countersignature(const ASN1_STRING* encoded, const ASN1_OCTET_STRING* stamped,
                            STACK_OF(X509) * outer_certificates, Mathematics* result,
                            std::string* time) {
    const unsigned char* at = ASN1_STRING_get0_data(encoded);
    SignerInfo counter(d2i_PKCS7_SIGNER_INFO(nullptr, &at, ASN1_STRING_length(encoded)),
                       PKCS7_SIGNER_INFO_free);
    if (counter == nullptr) return false;
    const ASN1_TYPE* signing_time =
        PKCS7_get_signed_attribute(counter.get(), NID_pkcs9_signingTime);
    if (signing_time == nullptr ||
        (ASN1_TYPE_get(signing_time) != V_ASN1_UTCTIME &&
         ASN1_TYPE_get(signing_time) != V_ASN1_GENERALIZEDTIME) ||
        !time_text(signing_time->value.utctime, time)) {
        return false;
    }
    X509* certificate = signer_certificate(counter.get(), outer_certificates, nullptr);
    const Mathematics verdict =
        verify_signer(counter.get(), certificate, ASN1_STRING_get0_data(stamped),
                      static_cast<size_t>(ASN1_STRING_length(stamped)));
    if (verdict == Mathematics::MATHEMATICS_DIGEST_MISMATCH) {
        *result = Mathematics::MATHEMATICS_TIMESTAMP_OTHER;
    } else if (verdict != Mathematics::MATHEMATICS_VERIFIED) {
        *result = Mathematics::MATHEMATICS_TIMESTAMP_FAILED;
    }
    return true;
}

// The signer's unauthenticated attributes: timestamps, each checked on the
// signer's signature value, and nested signatures; others are passed over.
// The first timestamp failure stays in *result.
bool read_unauthenticated(const PKCS7_SIGNER_INFO* signer, STACK_OF(X509) * certificates,
                          AuthenticodeSignature* signature,
                          std::vector<std::vector<uint8_t>>* nested) {
    size_t timestamps = 0;
    size_t nested_here = 0;
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(signer->unauth_attr); ++i) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(signer->unauth_attr, i);
        const ASN1_OBJECT* type = X509_ATTRIBUTE_get0_object(attribute);
        const bool is_token = is_oid(type, OID_MS_RFC3161_TIMESTAMP) ||
                              OBJ_obj2nid(type) == NID_id_smime_aa_timeStampToken;
        const bool is_counter = OBJ_obj2nid(type) == NID_pkcs9_countersignature;
        const bool is_nested = is_oid(type, OID_NESTED_SIGNATURE);
        if (!is_token && !is_counter && !is_nested) continue;
        for (int v = 0; v < X509_ATTRIBUTE_count(attribute); ++v) {
            const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, v);
            if (ASN1_TYPE_get(value) != V_ASN1_SEQUENCE) return false;
            const ASN1_STRING* encoded = value->value.sequence;
            if (is_nested) {
                if (++nested_here > AUTHENTICODE_MAX_SIGNATURES) return false;
                const unsigned char* bytes = ASN1_STRING_get0_data(encoded);
                nested->emplace_back(bytes, bytes + ASN1_STRING_length(encoded));
                continue;
            }
            if (++timestamps > AUTHENTICODE_MAX_TIMESTAMPS) return false;
            Mathematics verdict = Mathematics::MATHEMATICS_VERIFIED;
            const bool parsed =
                is_token ? check_token(encoded, signer->enc_digest, certificates, &verdict,
                                       &signature->timestamp)
                         : check_countersignature(encoded, signer->enc_digest, certificates,
                                                  &verdict, &signature->timestamp);
            if (!parsed) return false;
            if (signature->mathematics == Mathematics::MATHEMATICS_VERIFIED) {
                signature->mathematics = verdict;
            }
        }
    }
    return true;
}

// The signer certificate's subject and validity; left empty when the
// signature does not carry it.
bool read_signer_certificate(X509* certificate, AuthenticodeSignature* signature) {
    if (certificate == nullptr) return true;
    signature->subject = name_text(X509_get_subject_name(certificate));
    return time_text(X509_get0_notBefore(certificate), &signature->valid_from) &&
           time_text(X509_get0_notAfter(certificate), &signature->valid_to);
}

}  // namespace

bool read_authenticode_signature(const uint8_t* bytes, size_t size, size_t* used,
                                 AuthenticodeSignature* signature,
                                 std::vector<std::vector<uint8_t>>* nested) {
    crypto_library_start();
    const unsigned char* at = bytes;
    const long limit = size > static_cast<size_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(size);
    Pkcs7 p7(d2i_PKCS7(nullptr, &at, limit), PKCS7_free);
    OpenSignedData open;
    if (!open_signed_data(p7.get(), OID_SPC_INDIRECT_DATA, NID_undef, &open) ||
        ASN1_TYPE_get(open.content) != V_ASN1_SEQUENCE) {
        return false;
    }
    *used = static_cast<size_t>(at - bytes);
    const ASN1_STRING* content = open.content->value.sequence;
    const uint8_t* value = nullptr;
    size_t value_size = 0;
    if (!read_image_digest(content, signature) || !element_value(content, &value, &value_size)) {
        return false;
    }
    X509* certificate = signer_certificate(open.signer, open.certificates, nullptr);
    if (!read_signer_certificate(certificate, signature)) return false;
    signature->mathematics = verify_signer(open.signer, certificate, value, value_size);
    return read_unauthenticated(open.signer, open.certificates, signature, nested);
}
