// Adding the payload to a copy of the prebuilt stub: resource RT_RCDATA 201,
// language neutral, holding the container exactly. The stub's whole
// resource tree is rebuilt into a new resource section with the payload in
// it; what follows that section (the base relocations) moves behind it, and
// every header field that depends on the layout is set again.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// The standard image checksum: 16-bit one's-complement-style sum of the
// file with the checksum field (at checksum_offset) counted as zero, plus
// the file's length.
uint32_t pe_checksum(const std::vector<uint8_t>& image, uint64_t checksum_offset);

// File offset of the optional header's CheckSum field of a PE image whose
// headers read_pe_image accepted.
uint64_t pe_checksum_offset(uint64_t optional_header);

// Makes *image: the stub with the container as resource 201. Refuses, with
// *error one line that starts with the kind of refusal and adds the detail:
//   "not a PE32+ x64 image: ..."        anything but a 64-bit x86 PE image
//   "truncated image: ..."              headers or section data past the end
//   "the stub already carries resource 201 ..."
//   "the stub is signed ..."            a certificate table is present
//   "no room for the payload: ..."      the resource section cannot grow: a
//                                       section other than the base
//                                       relocations follows it, a data
//                                       directory or relocation points into
//                                       what must move, bytes follow the
//                                       last section, or a new section
//                                       header does not fit
//   "malformed resource directory: ..."
// The same stub and container always give the same bytes.
bool insert_payload(const std::vector<uint8_t>& stub, const std::vector<uint8_t>& container,
                    std::vector<uint8_t>* image, std::string* error);

// The image insert_payload makes from `image` taken as a stub, with every
// resource RT_RCDATA 201 that it carries left out and the container (here
// 0 bytes are allowed too) added as resource 201 instead. A setup that
// insert_payload made and the stub it was made from give the same bytes:
// the tree is laid out anew from the same other resources, in the same
// section, with the base relocations behind it. Refuses as insert_payload
// does, except that a resource 201 is no refusal; a signed image is, so
// strip the signature first.
bool replace_payload(const std::vector<uint8_t>& image, const std::vector<uint8_t>& container,
                     std::vector<uint8_t>* remade, std::string* error);
