/*
 * Reads whole files into memory under a size cap, and replaces files by way of a temporary
 * neighbour. Both directions work on POSIX descriptors and turn errno into a message before a
 * later call can change it. Writing keeps a strict order of data, mode, flush, close and rename;
 * the first failure skips the later steps except the close, and the temporary file is then
 * removed.
 */
#include "tools/quillmarsh-pack/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

std::string reason(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + strerror(errno);
}

// Writes all of data, retrying short writes and interruptions.
bool write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // After a short write of 3000 out of 10000 bytes, the next turn offers the remaining 7000
        // from here.
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// mkstemp creates files readable by the owner only; give the result the mode
// an ordinary create would, 0666 less the umask.
mode_t ordinary_file_mode() {
    // umask tells the old mask only by setting a new one, so the second call puts it back. A mask
    // of 022 gives mode 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

ReadStatus read_whole_file(const std::string& path, uint64_t max_bytes, std::vector<uint8_t>* bytes,
                           std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = reason("cannot open", path);
        return ReadStatus::READ_FAILED;
    }
    // fstat asks about the open descriptor, so the checks below concern the file being read even
    // if path is replaced meanwhile.
    struct stat info;
    if (fstat(fd, &info) != 0) {
        *error = reason("cannot examine", path);
        close(fd);
        return ReadStatus::READ_FAILED;
    }
    if (S_ISDIR(info.st_mode)) {
        *error = "cannot read " + path + ": it is a directory";
        close(fd);
        return ReadStatus::READ_FAILED;
    }
    // The size of a regular file is known up front, so an oversized one is
    // refused without reading it; other kinds are capped while reading.
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > max_bytes) {
        *error = path + " is " + std::to_string(info.st_size) + " bytes, more than the limit of " +
                 std::to_string(max_bytes);
        close(fd);
        return ReadStatus::READ_TOO_LARGE;
    }
    bytes->clear();
    if (S_ISREG(info.st_mode)) {
        bytes->reserve(static_cast<size_t>(info.st_size));
    }
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = reason("cannot read", path);
            close(fd);
            return ReadStatus::READ_FAILED;
        }
        if (got == 0) {
            break;
        }
        bytes->insert(bytes->end(), chunk, chunk + got);
        // Covers pipes and devices, and a regular file that grew after fstat. Exactly max_bytes is
        // still accepted.
        if (bytes->size() > max_bytes) {
            *error = path + " holds more than the limit of " + std::to_string(max_bytes) + " bytes";
            close(fd);
            return ReadStatus::READ_TOO_LARGE;
        }
    }
    close(fd);
    return ReadStatus::READ_OK;
}

bool write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes,
                           std::string* error) {
    // The temporary file must live in the target's directory: rename is only
    // atomic within one file system.
    const std::filesystem::path target(path);
    std::filesystem::path directory = target.parent_path();
    if (directory.empty()) {
        directory = ".";
    }
    // mkstemp needs the six X at the end and overwrites them in place, so temporary then holds the
    // real name. For out/a.bin the pattern is out/.a.bin.XXXXXX.
    std::string temporary = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        *error = reason("cannot create a temporary file for", path);
        return false;
    }
    bool ok = write_all(fd, bytes.data(), bytes.size());
    if (!ok) {
        *error = reason("cannot write", temporary);
    }
    if (ok && fchmod(fd, ordinary_file_mode()) != 0) {
        *error = reason("cannot set the mode of", temporary);
        ok = false;
    }
    // Without the flush, a crash soon after the rename could leave path naming a file whose data
    // had not reached the disk.
    if (ok && fsync(fd) != 0) {
        *error = reason("cannot flush", temporary);
        ok = false;
    }
    // Closes even after a failure, but reports its own error only when nothing failed before,
    // which keeps the first reason.
    if (close(fd) != 0 && ok) {
        *error = reason("cannot close", temporary);
        ok = false;
    }
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        *error = reason("cannot write", path);
        ok = false;
    }
    if (!ok) {
        unlink(temporary.c_str());
    }
    return ok;
}
