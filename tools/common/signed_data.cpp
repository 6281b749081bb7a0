/*
 * Reads the DER of an Authenticode signature into an AuthenticodeSignature: image digest, signer,
 * validity, timestamp and certificates. It only parses and judges no signature.
 * read_authenticode_signature opens the SignedData, takes the digest from its encapsulated content
 * and passes the same cursor to read_signer for the rest. Cursors only move forward, so the calls
 * must follow the order of the fields in the data. Nested signatures are not parsed but handed
 * back as elements for the caller, and a helper that returns false makes the whole read fail,
 * perhaps with some results already filled in.
 */
#include "tools/common/signed_data.h"

#include <algorithm>

namespace {

// Object identifiers, as their DER content bytes.
constexpr uint8_t OID_SIGNED_DATA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr uint8_t OID_SPC_INDIRECT_DATA[] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                             0x82, 0x37, 0x02, 0x01, 0x04};
constexpr uint8_t OID_NESTED_SIGNATURE[] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                            0x82, 0x37, 0x02, 0x04, 0x01};
constexpr uint8_t OID_COUNTERSIGNATURE[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x06};
constexpr uint8_t OID_SIGNING_TIME[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05};
constexpr uint8_t OID_RFC3161_TIMESTAMP[] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                             0x82, 0x37, 0x03, 0x03, 0x01};
constexpr uint8_t OID_TST_INFO[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                    0x01, 0x09, 0x10, 0x01, 0x04};
constexpr uint8_t OID_SHA1[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
constexpr uint8_t OID_SHA256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr uint8_t OID_SHA384[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
constexpr uint8_t OID_SHA512[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};

// SignerInfo's subject key identifier choice: [0], primitive.
constexpr uint8_t DER_CONTEXT_0_PRIMITIVE = 0x80;

// The parts of a SignerInfo that the checks read.
struct SignerFields {
    bool has_issuer = false;  // false: the signer is named by a key identifier
    DerElement issuer;        // of issuerAndSerialNumber
    DerElement serial;
    // An element here means something only when its flag is true; der_next_optional sets the two
    // together for the optional sets.
    bool has_authenticated = false;
    DerElement authenticated;  // [0] SET OF Attribute
    bool has_unauthenticated = false;
    DerElement unauthenticated;  // [1] SET OF Attribute
};

// Reads the signer's name in either of its two forms, which is why the element is taken with any
// tag and the tag tested afterwards.
bool read_signer_id(DerCursor* fields, SignerFields* signer) {
    DerElement id;
    if (!der_next_any(fields, &id)) return false;
    // A key identifier is accepted but not kept. has_issuer stays false, so
    // read_signer_certificate matches no certificate and leaves the subject and validity empty.
    if (id.tag == DER_CONTEXT_0_PRIMITIVE) return true;
    if (id.tag != DER_SEQUENCE) return false;
    DerCursor inside = der_inside(id);
    signer->has_issuer = der_next(&inside, DER_SEQUENCE, &signer->issuer) &&
                         der_next(&inside, DER_INTEGER, &signer->serial);
    return signer->has_issuer;
}

bool read_signer_fields(const DerElement& signer_info, SignerFields* signer) {
    if (signer_info.tag != DER_SEQUENCE) return false;
    DerCursor fields = der_inside(signer_info);
    DerElement skipped;
    // Follows SignerInfo's order: version, signer, digest algorithm, authenticated attributes,
    // signature algorithm, signature value, unauthenticated attributes. The chain stops at the
    // first field that does not fit, and the last test refuses anything left over. Fields that are
    // not needed are still read into skipped, since the cursor must pass them.
    return der_next(&fields, DER_INTEGER, &skipped) && read_signer_id(&fields, signer) &&
           der_next(&fields, DER_SEQUENCE, &skipped) &&
           der_next_optional(&fields, DER_CONTEXT_0, &signer->authenticated,
                             &signer->has_authenticated) &&
           der_next(&fields, DER_SEQUENCE, &skipped) &&
           der_next(&fields, DER_OCTET_STRING, &skipped) &&
           der_next_optional(&fields, DER_CONTEXT_1, &signer->unauthenticated,
                             &signer->has_unauthenticated) &&
           fields.left == 0;
}

// The next Attribute of a SET OF Attribute: its type and a cursor over its
// values.
bool next_attribute(DerCursor* attributes, DerElement* type, DerCursor* values) {
    // Moves the attributes cursor past one whole attribute, so callers loop until nothing is left.
    // An attribute must be exactly an identifier and a set; an empty set is accepted and gives a
    // cursor with nothing in it.
    DerElement attribute;
    DerElement set;
    if (!der_next(attributes, DER_SEQUENCE, &attribute)) return false;
    DerCursor inside = der_inside(attribute);
    if (!der_next(&inside, DER_OID, type) || !der_next(&inside, DER_SET, &set) ||
        inside.left != 0) {
        return false;
    }
    *values = der_inside(set);
    return true;
}

// ContentInfo of type SignedData: a cursor over the SignedData's fields.
bool open_signed_data(const DerElement& content_info, DerCursor* signed_data) {
    if (content_info.tag != DER_SEQUENCE) return false;
    DerCursor inside = der_inside(content_info);
    DerElement type;
    DerElement wrapper;
    DerElement sequence;
    // The identifier is tested before the content is opened, so another kind of ContentInfo is
    // refused here and not misread as SignedData.
    if (!der_next(&inside, DER_OID, &type) || !der_is_oid(type, OID_SIGNED_DATA) ||
        !der_next(&inside, DER_CONTEXT_0, &wrapper) || inside.left != 0) {
        return false;
    }
    DerCursor explicit_content = der_inside(wrapper);
    // The [0] tag is explicit: it wraps a complete SEQUENCE, which needs a cursor of its own and
    // must be the only thing inside.
    if (!der_next(&explicit_content, DER_SEQUENCE, &sequence) || explicit_content.left != 0) {
        return false;
    }
    *signed_data = der_inside(sequence);
    return true;
}

// SignedData's version, digest algorithms and encapsulated content, whose
// type must be oid: *content is the one element inside its [0].
template <size_t N>
bool read_encapsulated(DerCursor* signed_data, const uint8_t (&oid)[N], DerElement* content) {
    // Leaves signed_data just behind the encapsulated content, where read_signer continues with
    // the certificates.
    DerElement skipped;
    DerElement encapsulated;
    if (!der_next(signed_data, DER_INTEGER, &skipped) ||
        !der_next(signed_data, DER_SET, &skipped) ||
        !der_next(signed_data, DER_SEQUENCE, &encapsulated)) {
        return false;
    }
    DerCursor inside = der_inside(encapsulated);
    DerElement type;
    DerElement wrapper;
    if (!der_next(&inside, DER_OID, &type) || !der_is_oid(type, oid) ||
        !der_next(&inside, DER_CONTEXT_0, &wrapper) || inside.left != 0) {
        return false;
    }
    DerCursor explicit_content = der_inside(wrapper);
    // The content's tag is left to the caller, because the two uses differ: read_image_digest
    // expects a SEQUENCE and token_time an OCTET STRING.
    return der_next_any(&explicit_content, content) && explicit_content.left == 0;
}

// An algorithm outside the table is not a parsing error: the result is still true, with
// known_algorithm false and algorithm left as it was. Callers must test known_algorithm before
// they use algorithm.
bool read_digest_algorithm(const DerElement& oid, AuthenticodeSignature* signature) {
    struct Known {
        const uint8_t* oid;
        size_t size;
        HashAlgorithm algorithm;
    };
    const Known known[] = {
        {OID_SHA1, sizeof OID_SHA1, HashAlgorithm::HASH_SHA1},
        {OID_SHA256, sizeof OID_SHA256, HashAlgorithm::HASH_SHA256},
        {OID_SHA384, sizeof OID_SHA384, HashAlgorithm::HASH_SHA384},
        {OID_SHA512, sizeof OID_SHA512, HashAlgorithm::HASH_SHA512},
    };
    signature->known_algorithm = false;
    for (const Known& entry : known) {
        // The lengths are compared first, so that std::equal does not read past the shorter table
        // entry; the SHA-1 identifier has 5 bytes and the others 9.
        if (oid.length == entry.size &&
            std::equal(oid.content, oid.content + oid.length, entry.oid)) {
            signature->known_algorithm = true;
            signature->algorithm = entry.algorithm;
        }
    }
    return true;
}

// SpcIndirectDataContent: the data it describes (not read), then the
// DigestInfo: the algorithm and the image digest.
bool read_image_digest(const DerElement& content, AuthenticodeSignature* signature) {
    if (content.tag != DER_SEQUENCE) return false;
    DerCursor fields = der_inside(content);
    DerElement skipped;
    DerElement digest_info;
    // The skipped SEQUENCE describes the data and must be present, but its contents are not looked
    // at. Both this level and the DigestInfo below must end exactly where expected.
    if (!der_next(&fields, DER_SEQUENCE, &skipped) ||
        !der_next(&fields, DER_SEQUENCE, &digest_info) || fields.left != 0) {
        return false;
    }
    DerCursor inside = der_inside(digest_info);
    DerElement algorithm;
    DerElement digest;
    if (!der_next(&inside, DER_SEQUENCE, &algorithm) ||
        !der_next(&inside, DER_OCTET_STRING, &digest) || inside.left != 0) {
        return false;
    }
    DerCursor algorithm_fields = der_inside(algorithm);
    DerElement oid;
    // Only the identifier is read. Parameters may follow it or be absent, so no test for leftover
    // bytes is made here.
    if (!der_next(&algorithm_fields, DER_OID, &oid)) return false;
    signature->digest.assign(digest.content, digest.content + digest.length);
    return read_digest_algorithm(oid, signature);
}

// The certificate whose issuer and serial number name the signer: its
// subject and validity. A signature without it leaves them empty.
bool read_signer_certificate(const DerElement& certificates, const SignerFields& signer,
                             AuthenticodeSignature* signature) {
    DerCursor list = der_inside(certificates);
    DerElement certificate;
    while (list.left > 0) {
        // One malformed certificate ahead of the signer's makes the whole read fail; it is not
        // passed over.
        if (!der_next(&list, DER_SEQUENCE, &certificate)) return false;
        DerCursor outer = der_inside(certificate);
        DerElement tbs;
        if (!der_next(&outer, DER_SEQUENCE, &tbs)) return false;
        DerCursor fields = der_inside(tbs);
        DerElement version;
        DerElement serial;
        DerElement skipped;
        DerElement issuer;
        DerElement validity;
        DerElement subject;
        bool has_version = false;
        // The version is optional because a version 1 certificate omits it. The fields then run in
        // fixed order: serial number, signature algorithm, issuer, validity, subject. What follows
        // the subject, such as the public key, is not read.
        if (!der_next_optional(&fields, DER_CONTEXT_0, &version, &has_version) ||
            !der_next(&fields, DER_INTEGER, &serial) ||
            !der_next(&fields, DER_SEQUENCE, &skipped) ||
            !der_next(&fields, DER_SEQUENCE, &issuer) ||
            !der_next(&fields, DER_SEQUENCE, &validity) ||
            !der_next(&fields, DER_SEQUENCE, &subject)) {
            return false;
        }
        // Both must match, because a serial number is unique only within one issuer. When the
        // signer is named by a key identifier, each certificate is skipped here, but the list is
        // still walked and must parse.
        if (!signer.has_issuer || !der_same(issuer, signer.issuer) ||
            !der_same(serial, signer.serial)) {
            continue;
        }
        DerCursor times = der_inside(validity);
        DerElement from;
        DerElement to;
        // The first match ends the search. The validity holds the start before the end, so the two
        // reads cannot be swapped.
        return der_next_any(&times, &from) && der_next_any(&times, &to) &&
               der_time_text(from, &signature->valid_from) &&
               der_time_text(to, &signature->valid_to) &&
               der_name_text(subject, &signature->subject);
    }
    // Reaching the end without a match is no error; it leaves the signer's details unset.
    return true;
}

bool collect_certificates(const DerElement& certificates, AuthenticodeSignature* signature) {
    DerCursor list = der_inside(certificates);
    DerElement certificate;
    while (list.left > 0) {
        if (!der_next(&list, DER_SEQUENCE, &certificate)) return false;
        // Copies the element from its start, tag and length included, and not just its content, so
        // that each entry is a complete DER certificate.
        signature->certificates.emplace_back(certificate.start,
                                             certificate.start + certificate.whole);
    }
    return true;
}

// An Authenticode countersignature (a SignerInfo): its signingTime.
bool countersignature_time(const DerElement& signer_info, std::string* time) {
    SignerFields signer;
    // The signing time is an authenticated attribute, so a countersignature without that set has
    // no time to give and is refused.
    if (!read_signer_fields(signer_info, &signer) || !signer.has_authenticated) return false;
    DerCursor attributes = der_inside(signer.authenticated);
    while (attributes.left > 0) {
        DerElement type;
        DerCursor values;
        DerElement value;
        if (!next_attribute(&attributes, &type, &values)) return false;
        if (der_is_oid(type, OID_SIGNING_TIME)) {
            // Takes the first value of the first signing time attribute and looks no further.
            return der_next_any(&values, &value) && der_time_text(value, time);
        }
    }
    return false;
}

// An RFC 3161 timestamp token (a ContentInfo of SignedData over a TSTInfo
// in an OCTET STRING): TSTInfo's genTime.
bool token_time(const DerElement& content_info, std::string* time) {
    DerCursor signed_data;
    DerElement octets;
    DerElement tst_info;
    // A token has the same outer structure as the signature itself, so the same two helpers open
    // it, with a different content identifier.
    if (!open_signed_data(content_info, &signed_data) ||
        !read_encapsulated(&signed_data, OID_TST_INFO, &octets) || octets.tag != DER_OCTET_STRING) {
        return false;
    }
    // The OCTET STRING's content is itself DER, so it is parsed again from its bytes and must hold
    // exactly one SEQUENCE.
    DerCursor holder = der_cursor(octets.content, octets.length);
    if (!der_next(&holder, DER_SEQUENCE, &tst_info) || holder.left != 0) return false;
    DerCursor fields = der_inside(tst_info);
    DerElement skipped;
    DerElement gen_time;
    // Passes the version, policy, message imprint and serial number to reach the time. TSTInfo may
    // go on with optional fields, so leftover bytes are allowed here.
    return der_next(&fields, DER_INTEGER, &skipped) && der_next(&fields, DER_OID, &skipped) &&
           der_next(&fields, DER_SEQUENCE, &skipped) && der_next(&fields, DER_INTEGER, &skipped) &&
           der_next(&fields, DER_GENERALIZED_TIME, &gen_time) && der_time_text(gen_time, time);
}

// The signer's unauthenticated attributes: timestamps and nested
// signatures; others are passed over.
bool read_unauthenticated(const DerElement& attributes_element, AuthenticodeSignature* signature,
                          std::vector<DerElement>* nested) {
    DerCursor attributes = der_inside(attributes_element);
    while (attributes.left > 0) {
        DerElement type;
        DerCursor values;
        if (!next_attribute(&attributes, &type, &values)) return false;
        DerElement value;
        // An attribute may hold several values, and each is handled by the attribute's type.
        // Values of other types are still read, so that the cursor moves on.
        while (values.left > 0) {
            if (!der_next_any(&values, &value)) return false;
            if (der_is_oid(type, OID_NESTED_SIGNATURE)) {
                nested->push_back(value);
            } else if (der_is_oid(type, OID_COUNTERSIGNATURE)) {
                // Both kinds of timestamp fill the same field. One that cannot be read fails the
                // whole signature, so it is not reported as having no timestamp.
                if (!countersignature_time(value, &signature->timestamp)) return false;
            } else if (der_is_oid(type, OID_RFC3161_TIMESTAMP)) {
                if (!token_time(value, &signature->timestamp)) return false;
            }
        }
    }
    return true;
}

// After the encapsulated content: the certificates, the CRLs and the
// SignerInfos, of which the first is the signer.
bool read_signer(DerCursor* signed_data, AuthenticodeSignature* signature,
                 std::vector<DerElement>* nested) {
    DerElement certificates;
    DerElement skipped;
    DerElement signer_infos;
    DerElement signer_info;
    bool has_certificates = false;
    bool has_crls = false;
    // Certificates and CRLs may each be absent, and their tags tell them apart. The CRLs are read
    // only to get past them to the SignerInfos, which must come last.
    if (!der_next_optional(signed_data, DER_CONTEXT_0, &certificates, &has_certificates) ||
        !der_next_optional(signed_data, DER_CONTEXT_1, &skipped, &has_crls) ||
        !der_next(signed_data, DER_SET, &signer_infos) || signed_data->left != 0) {
        return false;
    }
    DerCursor signers = der_inside(signer_infos);
    SignerFields signer;
    if (!der_next(&signers, DER_SEQUENCE, &signer_info) ||
        !read_signer_fields(signer_info, &signer)) {
        return false;
    }
    // The certificates come earlier in the data but are searched only now, because the search
    // needs the issuer and serial number from the SignerInfo.
    if (has_certificates && (!read_signer_certificate(certificates, signer, signature) ||
                             !collect_certificates(certificates, signature))) {
        return false;
    }
    // A signer without unauthenticated attributes is complete: the timestamp is left as it was and
    // nothing is added to nested.
    return !signer.has_unauthenticated ||
           read_unauthenticated(signer.unauthenticated, signature, nested);
}

}  // namespace

bool read_authenticode_signature(const uint8_t* bytes, size_t size,
                                 AuthenticodeSignature* signature,
                                 std::vector<DerElement>* nested) {
    DerCursor whole = der_cursor(bytes, size);
    DerElement content_info;
    DerCursor signed_data;
    DerElement content;
    // The input must be exactly one SEQUENCE. Bytes after it, padding included, are refused, so
    // size must be the length of the signature alone.
    return der_next(&whole, DER_SEQUENCE, &content_info) && whole.left == 0 &&
           open_signed_data(content_info, &signed_data) &&
           read_encapsulated(&signed_data, OID_SPC_INDIRECT_DATA, &content) &&
           read_image_digest(content, signature) && read_signer(&signed_data, signature, nested);
}
