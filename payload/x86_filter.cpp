#include "payload/x86_filter.h"

void x86_branch_unfilter(uint8_t*, uint64_t) {}
