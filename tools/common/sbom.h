// The bill of materials of a finished setup, as CycloneDX 1.6 JSON: the
// setup, the bootstrapper it was made from (its file's hash and the digest
// that names it in the setup), every file of its payload, the
// tool that wrote the document and how they depend on each other. Made from
// the setup's bytes and the stub's alone, so that the release and any later
// reader of the same setup write the same bytes.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// The tool the document names in metadata.tools, whichever of the two tools
// writes it: both speak for the release, and a document must not change with
// the tool that wrote it.
inline constexpr char SBOM_TOOL_NAME[] = "quillmarsh-release";

// The property of the bootstrapper component that holds its digest
// (bootstrapper_digest.h), which the setup gives as well as the stub.
inline constexpr char BOOTSTRAPPER_DIGEST_PROPERTY[] = "quillmarsh:bootstrapper-sha256";

enum class SbomVerdict {
    SBOM_MADE,
    SBOM_SETUP_REFUSED,  // the setup cannot be described
    SBOM_STUB_DIFFERS,   // the payload added to the stub does not give the setup
};

// The document for setup, which must be stub with its payload added (and
// perhaps signed since). Refuses, with *error one line: a setup whose
// payload cannot be found, decoded or walked ("archive rejected: ...") or
// whose signature does not parse, or a file time the document cannot state
// (SBOM_SETUP_REFUSED); a stub that did not make the setup
// (SBOM_STUB_DIFFERS), *error then saying which bootstrapper each carries
// (bootstrappers_text in setup_verify.h), for the caller to put after
// STUB_DIFFERS and its own name for the stub.
SbomVerdict write_sbom(const std::vector<uint8_t>& setup, const std::vector<uint8_t>& stub,
                       std::string* document, std::string* error);

// write_sbom for callers that need only made or not: a stub that differs
// gives "the stub differs: " and which bootstrapper each carries.
bool make_sbom(const std::vector<uint8_t>& setup, const std::vector<uint8_t>& stub,
               std::string* document, std::string* error);

// True when document is exactly what make_sbom writes for this setup and
// stub. Otherwise *why says, in one line, why not: make_sbom's refusal, or
// the first line that differs, with its number and both texts.
bool sbom_matches(const std::vector<uint8_t>& setup, const std::vector<uint8_t>& stub,
                  const std::string& document, std::string* why);

// "urn:uuid:" and a UUID made of the first 16 bytes of a SHA-256 digest (64
// hexadecimal digits), with the version and variant bits set as RFC 9562
// does for version 8.
std::string sbom_serial_number(const std::string& sha256);

// Seconds since 1970 as "YYYY-MM-DDThh:mm:ssZ"; false past the year 9999,
// which the format cannot write.
bool sbom_timestamp(uint64_t seconds, std::string* text);
