// Turns an archive entry name (UTF-8 bytes) into a relative path that cannot
// leave the extraction root and that Windows stores as an ordinary name.
#pragma once

#include <stdint.h>

// Accepts the name and writes its components joined by "\" (no separator
// at either end, NUL-terminated) into out, or refuses it as a whole.
bool sanitize_entry_path(const uint8_t* name, uint64_t length, char16_t* out, uint64_t capacity);

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 before the first '.', ASCII case-folded.
bool is_reserved_device_name(const char16_t* component, int32_t length);
