#include "tools/quillmarsh-release/tar_writer.h"

#include <string.h>

#include <algorithm>
#include <cstddef>

namespace {

// ustar header layout (offsets and widths in bytes).
constexpr size_t NAME_OFFSET = 0, NAME_WIDTH = 100;
constexpr size_t MODE_OFFSET = 100, UID_OFFSET = 108, GID_OFFSET = 116, ID_WIDTH = 8;
constexpr size_t SIZE_OFFSET = 124, MTIME_OFFSET = 136, NUMBER_WIDTH = 12;
constexpr size_t CHECKSUM_OFFSET = 148, CHECKSUM_WIDTH = 8;
constexpr size_t TYPEFLAG_OFFSET = 156;
constexpr size_t MAGIC_OFFSET = 257;  // "ustar", NUL, then the version "00"
constexpr size_t DEVMAJOR_OFFSET = 329, DEVMINOR_OFFSET = 337;
constexpr size_t PREFIX_OFFSET = 345, PREFIX_WIDTH = 155;

// The pax header's own name. Readers use it only for display; ours ignores it.
constexpr char PAX_HEADER_NAME[] = "././@PaxHeader";
constexpr uint32_t PAX_HEADER_MODE = 0644;

uint64_t padded(uint64_t size) {
    return (size + TAR_BLOCK_SIZE - 1) / TAR_BLOCK_SIZE * TAR_BLOCK_SIZE;
}

// Writes value as width - 1 octal digits, zero-filled, then a NUL. The caller
// has checked that it fits.
void put_octal(uint8_t* field, size_t width, uint64_t value) {
    for (size_t i = width - 1; i-- > 0;) {
        field[i] = static_cast<uint8_t>('0' + (value & 7));
        value >>= 3;
    }
    field[width - 1] = 0;
}

// "<length> path=<name>\n", where length counts the whole record, its own
// digits included: the digit count is found by trying each width.
std::string pax_path_record(const std::string& name) {
    const size_t body = 1 + strlen("path=") + name.size() + 1;  // space, keyword, value, newline
    size_t digits = 1;
    while (std::to_string(body + digits).size() != digits) ++digits;
    return std::to_string(body + digits) + " path=" + name + "\n";
}

// One ustar header block for a name already known to fit.
void put_header(uint8_t* block, const std::string& name, uint64_t prefix_length, char typeflag,
                uint32_t mode, uint64_t size, uint64_t mtime) {
    // Name and prefix need no NUL when they fill their fields; the block is
    // zeroed first, so a shorter one has its NUL.
    memset(block, 0, TAR_BLOCK_SIZE);
    if (prefix_length > 0) {
        std::copy_n(name.begin(), prefix_length, block + PREFIX_OFFSET);
        std::copy(name.begin() + static_cast<std::ptrdiff_t>(prefix_length) + 1, name.end(),
                  block + NAME_OFFSET);
    } else {
        std::copy(name.begin(), name.end(), block + NAME_OFFSET);
    }
    put_octal(block + MODE_OFFSET, ID_WIDTH, mode);
    put_octal(block + UID_OFFSET, ID_WIDTH, 0);
    put_octal(block + GID_OFFSET, ID_WIDTH, 0);
    put_octal(block + SIZE_OFFSET, NUMBER_WIDTH, size);
    put_octal(block + MTIME_OFFSET, NUMBER_WIDTH, mtime);
    block[TYPEFLAG_OFFSET] = static_cast<uint8_t>(typeflag);
    static const uint8_t MAGIC_AND_VERSION[] = {'u', 's', 't', 'a', 'r', 0, '0', '0'};
    std::copy_n(MAGIC_AND_VERSION, sizeof MAGIC_AND_VERSION, block + MAGIC_OFFSET);
    put_octal(block + DEVMAJOR_OFFSET, ID_WIDTH, 0);
    put_octal(block + DEVMINOR_OFFSET, ID_WIDTH, 0);
    // The checksum is the byte sum of the header with its own field read as
    // eight spaces, written as six octal digits, a NUL and a space.
    memset(block + CHECKSUM_OFFSET, ' ', CHECKSUM_WIDTH);
    uint32_t sum = 0;
    for (size_t i = 0; i < TAR_BLOCK_SIZE; ++i) sum += block[i];
    put_octal(block + CHECKSUM_OFFSET, 7, sum);
    block[CHECKSUM_OFFSET + 7] = ' ';
}

// The leading part of name (cut at a UTF-8 character boundary) that fits the
// ustar name field of an entry described by a pax record: readers that do
// not know pax at least see a recognisable name.
std::string fallback_name(const std::string& name) {
    size_t length = name.size() < NAME_WIDTH ? name.size() : NAME_WIDTH;
    while (length > 0 && length < name.size() && (name[length] & 0xC0) == 0x80) --length;
    return name.substr(0, length);
}

}  // namespace

TarNameForm tar_name_form(const std::string& name, uint64_t* prefix_length) {
    *prefix_length = 0;
    if (name.size() <= NAME_WIDTH) return TarNameForm::USTAR_NAME;
    // The prefix ends at a '/', which the reader puts back between the two
    // fields; the longest prefix that fits leaves the shortest name field.
    const size_t last = name.size() - 1;  // a directory's trailing '/' stays in the name field
    for (size_t slash = name.rfind('/', last - 1); slash != std::string::npos && slash > 0;
         slash = name.rfind('/', slash - 1)) {
        const size_t rest = name.size() - slash - 1;
        if (rest > NAME_WIDTH) break;
        if (slash <= PREFIX_WIDTH) {
            *prefix_length = slash;
            return TarNameForm::USTAR_PREFIX;
        }
    }
    return TarNameForm::PAX_PATH;
}

uint64_t tar_entry_bytes(const std::string& name, uint64_t size) {
    uint64_t prefix_length = 0;
    uint64_t bytes = TAR_BLOCK_SIZE + padded(size);
    if (tar_name_form(name, &prefix_length) == TarNameForm::PAX_PATH) {
        bytes += TAR_BLOCK_SIZE + padded(pax_path_record(name).size());
    }
    return bytes;
}

bool append_tar_entry(const TarMember& entry, uint64_t mtime, std::vector<uint8_t>* tar,
                      std::string* error) {
    if (entry.name.empty() || entry.name.size() > TAR_NAME_LIMIT) {
        *error = "archive name of " + std::to_string(entry.name.size()) +
                 " bytes; a name holds 1 to " + std::to_string(TAR_NAME_LIMIT);
        return false;
    }
    if (entry.name.find('\0') != std::string::npos) {
        *error = "archive name with a NUL byte";
        return false;
    }
    if (mtime > TAR_MAX_MTIME) {
        *error = "time " + std::to_string(mtime) + " does not fit a tar header";
        return false;
    }
    const uint64_t size = entry.directory ? 0 : entry.size;
    uint64_t prefix_length = 0;
    const TarNameForm form = tar_name_form(entry.name, &prefix_length);
    const size_t start = tar->size();
    if (form == TarNameForm::PAX_PATH) {
        const std::string record = pax_path_record(entry.name);
        tar->resize(start + TAR_BLOCK_SIZE + padded(record.size()), 0);
        put_header(tar->data() + start, PAX_HEADER_NAME, 0, 'x', PAX_HEADER_MODE, record.size(),
                   mtime);
        memcpy(tar->data() + start + TAR_BLOCK_SIZE, record.data(), record.size());
    }
    const std::string header_name =
        form == TarNameForm::PAX_PATH ? fallback_name(entry.name) : entry.name;
    const size_t header = tar->size();
    tar->resize(header + TAR_BLOCK_SIZE + padded(size), 0);
    put_header(tar->data() + header, header_name, prefix_length, entry.directory ? '5' : '0',
               entry.mode, size, mtime);
    if (size > 0) memcpy(tar->data() + header + TAR_BLOCK_SIZE, entry.data, size);
    return true;
}

void finish_tar(std::vector<uint8_t>* tar) { tar->resize(tar->size() + TAR_END_BYTES, 0); }
