// Words for the tar walk's verdicts, for the host tools that list or check
// an archive. The shipped program never links this.
#include "archive/tar_reader.h"

// Turns a verdict into a fixed English phrase: every case returns its own string literal, so
// callers never free the result and can keep the pointer. There is no default case, which lets
// compiler warnings about unhandled enumerators reveal a verdict that has no words yet.
const char* tar_verdict_text(TarVerdict verdict) {
    switch (verdict) {
        case TAR_ACCEPTED:
            return "the archive is accepted";
        case TAR_BAD_SIZE_FIELD:
            return "the size field is not an octal or base-256 number that fits 64 bits";
        // Padding counts: with tar's 512-byte blocks, 513 bytes of data need 1024 bytes left in
        // the archive.
        case TAR_SIZE_PAST_END:
            return "the entry's data, padded to whole blocks, runs past the end of the archive";
        case TAR_EMPTY_LONG_NAME:
            return "the GNU long name is empty or all NULs";
        case TAR_LONG_NAME_TOO_LONG:
            return "the GNU long name is longer than 511 bytes";
        case TAR_BAD_PAX_RECORD:
            return "the pax record's length, space or newline is malformed";
        case TAR_BAD_PAX_PATH:
            return "the pax path is empty or longer than 511 bytes";
        case TAR_BAD_PAX_SIZE:
            return "the pax size is empty, not all digits or above 2^64 - 1";
        case TAR_PAX_SIZE_PAST_END:
            return "the entry's data, by its pax size, runs past the end of the archive";
        case TAR_UNSUPPORTED_TYPE:
            return "the entry is neither a file nor a directory (a link, device or FIFO)";
        case TAR_NAME_TOO_LONG:
            return "the prefix and name are longer than 511 bytes";
        case TAR_NAME_REFUSED:
            return "the path sanitizer refuses the name";
        case TAR_METADATA_PENDING:
            return "a long name, pax path or pax size has no entry after it";
        // The limit counts UTF-16 units, so a character outside the basic plane uses two.
        case TAR_OUTPUT_PATH_TOO_LONG:
            return "the output path is longer than 1023 UTF-16 units";
        case TAR_WRITE_FAILED:
            return "a file could not be created or written";
    }
    // Reached by values without a case; flowing off the end here would be undefined behaviour.
    return "unknown verdict";
}
