// The bill of materials of a finished setup, as CycloneDX 1.6 JSON: the
// setup, the bootstrapper it was made from, every file of its payload, the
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

// make_sbom's refusal of a stub that did not make the setup.
inline constexpr char SBOM_STUB_DIFFERS[] = "the stub differs";

// The document for setup, which must be stub with its payload added (and
// perhaps signed since). Refuses, with *error one line: a setup whose
// payload cannot be found, decoded or walked ("archive rejected: ..."); a
// file time the document cannot state; "the stub differs" when the payload
// added to stub does not give the setup (without its signature).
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
