// Which bootstrapper a setup carries: one digest that a setup and the stub
// it was made from both give, so that a setup made by an earlier release of
// the tools can be matched to that release's stub, and told apart from
// today's, by the digest alone.
//
// The digest is the SHA-256 of the image that replace_payload (pe_writer.h)
// makes from the image, its signature removed first, with an empty resource
// 201. What a setup holds beyond its stub therefore does not enter it:
//   - the certificate table, its directory entry and the zeros that align
//     it, which signing adds;
//   - resource 201's bytes, the payload;
//   - the resource section's layout: its directories, data entries and
//     padding are laid out anew from the items, as the linker laid them in
//     the stub and the writer in the setup (the other resources' type, name,
//     language, code page and bytes do enter);
//   - what follows from the payload's size: the sizes of the resource
//     section and its directory entry, the base relocations' address and
//     file offset (their contents enter), SizeOfImage and
//     SizeOfInitializedData, all set again by the writer;
//   - the checksum, computed again over the rest.
// Everything else enters as the file holds it: the headers, the code and
// data sections, the relocations, the order of the sections and the bytes
// between them. Two builds of the bootstrapper that differ in one byte of
// code give two digests.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// The digest as 64 lower-case hexadecimal digits. False, with *error one
// line, for an image whose signature or layout the writer cannot take
// apart ("not a PE32+ x64 image: ...", "no room for the payload: ...").
bool bootstrapper_digest(const std::vector<uint8_t>& image, std::string* sha256,
                         std::string* error);

// How the tools print one: "sha256 <digits>".
std::string bootstrapper_digest_text(const std::string& sha256);
