// Words for the sanitizer's verdicts, for the host tools that report why an
// archive or a folder was refused. The shipped program never links this.
#include "archive/entry_path.h"

const char* path_verdict_text(PathVerdict verdict) {
    switch (verdict) {
        case PATH_ACCEPTED:
            return "the name is accepted";
        case PATH_EMPTY:
            return "the name is empty";
        case PATH_ABSOLUTE:
            return "the name starts with '/' or '\\' (an absolute path)";
        case PATH_NUL_BYTE:
            return "the name holds a NUL byte";
        case PATH_BAD_UTF8:
            return "the name is not valid UTF-8 or is longer than 510 UTF-16 units";
        case PATH_BAD_CHARACTER:
            return "a component holds a control character or one of \" * : < > ? |";
        case PATH_DOT_DOT:
            return "a component is '..'";
        case PATH_TRAILING_DOT_OR_SPACE:
            return "a component ends in a dot or a space, which Windows drops";
        case PATH_DEVICE_NAME:
            return "a component names a device";
        case PATH_TOO_LONG_FOR_BUFFER:
            return "the path does not fit the output buffer";
        case PATH_NOTHING_LEFT:
            return "the name has no component other than '.'";
    }
    return "unknown verdict";
}
