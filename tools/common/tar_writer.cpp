#include "tools/common/tar_writer.h"

#include <string.h>

#include <algorithm>
#include <cstddef>

namespace {

// The pax header's own name. Readers use it only for display; ours ignores it.
constexpr char PAX_HEADER_NAME[] = "././@PaxHeader";
constexpr uint32_t PAX_HEADER_MODE = 0644;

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
void put_header(uint8_t* block, const std::string& name, uint64_t prefix_length, uint8_t typeflag,
                uint32_t mode, uint64_t size, uint64_t mtime) {
    // Name and prefix need no NUL when they fill their fields; the block is
    // zeroed first, so a shorter one has its NUL.
    memset(block, 0, TAR_BLOCK_SIZE);
    if (prefix_length > 0) {
        std::copy_n(name.begin(), prefix_length, block + TAR_PREFIX_OFFSET);
        std::copy(name.begin() + static_cast<std::ptrdiff_t>(prefix_length) + 1, name.end(),
                  block + TAR_NAME_OFFSET);
    } else {
        std::copy(name.begin(), name.end(), block + TAR_NAME_OFFSET);
    }
    put_octal(block + TAR_MODE_OFFSET, TAR_ID_WIDTH, mode);
    put_octal(block + TAR_UID_OFFSET, TAR_ID_WIDTH, 0);
    put_octal(block + TAR_GID_OFFSET, TAR_ID_WIDTH, 0);
    put_octal(block + TAR_SIZE_OFFSET, TAR_NUMBER_WIDTH, size);
    put_octal(block + TAR_MTIME_OFFSET, TAR_NUMBER_WIDTH, mtime);
    block[TAR_TYPEFLAG_OFFSET] = typeflag;
    static const uint8_t MAGIC_AND_VERSION[] = {'u', 's', 't', 'a', 'r', 0, '0', '0'};
    std::copy_n(MAGIC_AND_VERSION, sizeof MAGIC_AND_VERSION, block + TAR_MAGIC_OFFSET);
    put_octal(block + TAR_DEVMAJOR_OFFSET, TAR_ID_WIDTH, 0);
    put_octal(block + TAR_DEVMINOR_OFFSET, TAR_ID_WIDTH, 0);
    // The checksum is the byte sum of the header with its own field read as
    // eight spaces, written as six octal digits, a NUL and a space.
    memset(block + TAR_CHECKSUM_OFFSET, ' ', TAR_CHECKSUM_WIDTH);
    uint32_t sum = 0;
    for (size_t i = 0; i < TAR_BLOCK_SIZE; ++i) sum += block[i];
    put_octal(block + TAR_CHECKSUM_OFFSET, 7, sum);
    block[TAR_CHECKSUM_OFFSET + 7] = ' ';
}

// The leading part of name (cut at a UTF-8 character boundary) that fits the
// ustar name field of an entry described by a pax record: readers that do
// not know pax at least see a recognisable name.
std::string fallback_name(const std::string& name) {
    size_t length = name.size() < TAR_NAME_WIDTH ? name.size() : TAR_NAME_WIDTH;
    while (length > 0 && length < name.size() && (name[length] & 0xC0) == 0x80) --length;
    return name.substr(0, length);
}

}  // namespace

TarNameForm tar_name_form(const std::string& name, uint64_t* prefix_length) {
    *prefix_length = 0;
    if (name.size() <= TAR_NAME_WIDTH) return TarNameForm::USTAR_NAME;
    // The prefix ends at a '/', which the reader puts back between the two
    // fields; the longest prefix that fits leaves the shortest name field.
    const size_t last = name.size() - 1;  // a directory's trailing '/' stays in the name field
    for (size_t slash = name.rfind('/', last - 1); slash != std::string::npos && slash > 0;
         slash = name.rfind('/', slash - 1)) {
        const size_t rest = name.size() - slash - 1;
        if (rest > TAR_NAME_WIDTH) break;
        if (slash <= TAR_PREFIX_WIDTH) {
            *prefix_length = slash;
            return TarNameForm::USTAR_PREFIX;
        }
    }
    return TarNameForm::PAX_PATH;
}

uint64_t tar_entry_bytes(const std::string& name, uint64_t size) {
    uint64_t prefix_length = 0;
    uint64_t bytes = TAR_BLOCK_SIZE + tar_padded_size(size);
    if (tar_name_form(name, &prefix_length) == TarNameForm::PAX_PATH) {
        bytes += TAR_BLOCK_SIZE + tar_padded_size(pax_path_record(name).size());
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
        tar->resize(start + TAR_BLOCK_SIZE + tar_padded_size(record.size()), 0);
        put_header(tar->data() + start, PAX_HEADER_NAME, 0, TAR_TYPE_PAX, PAX_HEADER_MODE,
                   record.size(), mtime);
        memcpy(tar->data() + start + TAR_BLOCK_SIZE, record.data(), record.size());
    }
    const std::string header_name =
        form == TarNameForm::PAX_PATH ? fallback_name(entry.name) : entry.name;
    const size_t header = tar->size();
    tar->resize(header + TAR_BLOCK_SIZE + tar_padded_size(size), 0);
    put_header(tar->data() + header, header_name, prefix_length,
               entry.directory ? TAR_TYPE_DIRECTORY : TAR_TYPE_FILE, entry.mode, size, mtime);
    if (size > 0) memcpy(tar->data() + header + TAR_BLOCK_SIZE, entry.data, size);
    return true;
}

void finish_tar(std::vector<uint8_t>* tar) { tar->resize(tar->size() + TAR_END_BYTES, 0); }
