// Words for the container header's verdicts, for the host tools that report
// why a container was refused. The shipped program never links this.
#include "payload/payload_header.h"

const char* payload_verdict_text(PayloadVerdict verdict) {
    switch (verdict) {
        case PAYLOAD_ACCEPTED:
            return "the header is accepted";
        case PAYLOAD_NO_DATA:
            return "there is no container";
        case PAYLOAD_TOO_SHORT:
            return "shorter than the 22 bytes of a header and a stream start";
        case PAYLOAD_BAD_MAGIC:
            return "the magic is not \"QMZ1\"";
        case PAYLOAD_BAD_PROPERTIES:
            return "the properties byte is above 224";
        case PAYLOAD_BAD_LITERAL_BITS:
            return "the properties byte gives lc + lp above 4";
        case PAYLOAD_BAD_DICTIONARY:
            return "the dictionary size is outside 4096 to 134217728";
        case PAYLOAD_BAD_UNPACKED_SIZE:
            return "the unpacked size is outside 1 to 134217728";
    }
    return "unknown verdict";
}
