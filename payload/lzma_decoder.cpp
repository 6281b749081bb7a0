#include "payload/lzma_decoder.h"

bool lzma_decode_payload(const uint8_t*, uint64_t, uint8_t*, uint64_t, uint16_t*, uint64_t) { return false; }
