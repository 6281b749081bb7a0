#include "tests/common/test_files.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <stdexcept>

namespace test_files {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const fs::path& base) {
    std::string pattern = (base / "quillmarsh-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch directory " + pattern + ": " +
                                 strerror(errno));
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    // Directories left without write or search permission would stop the
    // removal; links are left as they are, their targets untouched.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(path_, ignored);
}

namespace {

// Reads the whole file into a string or a byte vector in large reads: the
// unoptimized test build spends tens of nanoseconds on each byte that passes
// through a stream iterator (seconds for the tests that read megabytes). The
// first read asks for the whole size and one byte more, so that a regular
// file takes one buffer and one read; files whose size the system does not
// tell (/proc) are read a block at a time. Empty when the file cannot be
// opened.
template <typename Buffer>
Buffer read_whole(const fs::path& path) {
    constexpr size_t BLOCK = 1 << 16;
    Buffer bytes;
    std::ifstream in(path, std::ios::binary);
    std::error_code unknown;
    const uintmax_t size = fs::file_size(path, unknown);
    size_t step = unknown || size == 0 ? BLOCK : static_cast<size_t>(size) + 1;
    size_t used = 0;
    while (in) {
        bytes.resize(used + step);
        in.read(reinterpret_cast<char*>(bytes.data()) + used, static_cast<std::streamsize>(step));
        used += static_cast<size_t>(in.gcount());
        step = BLOCK;
    }
    bytes.resize(used);
    return bytes;
}

}  // namespace

std::string read_file(const fs::path& path) { return read_whole<std::string>(path); }

std::vector<uint8_t> read_bytes(const fs::path& path) {
    return read_whole<std::vector<uint8_t>>(path);
}

void write_file(const fs::path& path, const std::string& bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

std::string test_name(const std::string& label) {
    std::string name;
    for (const char c : label) {
        const bool kept =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (kept) {
            name += c;
        } else if (name.empty() || name.back() != '_') {
            name += '_';
        }
    }
    return name;
}

}  // namespace test_files
