/*
 * Passes failure messages to the platform's error box unless quiet.
 */
#include "bootstrap/error_report.h"

#include "bootstrap/texts.h"
#include "platform/platform.h"

void show_error_box(const char16_t* message, bool quiet) {
    if (!quiet) platform_error_box(message, ERROR_BOX_TITLE);
}
