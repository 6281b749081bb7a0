// The one way the setup reports a failure to its user.
#pragma once

// A modal error box titled ERROR_BOX_TITLE; nothing at all when quiet.
void show_error_box(const char16_t* message, bool quiet);
