// The x86 BCJ branch converter in its decoding direction: turns the absolute
// targets that the encoder stored in E8/E9 operands back into relative ones.
#pragma once

#include <stdint.h>

// One pass in place over the whole buffer, start offset 0, fresh state.
// Accepts any bytes; buffers below 5 bytes are left unchanged.
void x86_branch_unfilter(uint8_t* buffer, uint64_t size);
