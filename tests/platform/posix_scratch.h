// Helpers for tests that run the POSIX backend on the real file system:
// a private scratch directory, path conversion to the contract's form, a
// guard that drops root's privileges so permission rules apply, and one that
// sets TMPDIR for a while.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/common/test_files.h"

namespace posix_scratch {

// The contract's form of a POSIX path: UTF-16 with "\" separators (the
// backend maps them back). ASCII and valid UTF-8 only.
inline std::u16string wide(const std::string& path) {
    std::u16string out;
    for (size_t i = 0; i < path.size();) {
        const unsigned char lead = static_cast<unsigned char>(path[i]);
        uint32_t value = lead;
        size_t extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        if (extra > 0) value = lead & (0x3F >> extra);
        for (size_t k = 1; k <= extra; ++k) value = (value << 6) | (path[i + k] & 0x3F);
        i += extra + 1;
        if (value >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
        } else {
            out += value == '/' ? u'\\' : static_cast<char16_t>(value);
        }
    }
    return out;
}

using test_files::read_file;
using test_files::write_file;

inline bool present(const std::string& path) {
    struct stat own;
    return lstat(path.c_str(), &own) == 0;
}

inline mode_t mode_of(const std::string& path) {
    struct stat own;
    return lstat(path.c_str(), &own) == 0 ? (own.st_mode & 07777) : 0;
}

// A fresh directory of its own, removed afterwards. It lives under /tmp, not
// the build tree: Unprivileged hands it to "nobody", who must be able to
// reach it, and a clone inside a home directory or any other folder of mode
// 0700 has an ancestor that nobody cannot search.
class ScratchDirectory {
   public:
    ScratchDirectory() : directory_("/tmp"), path_(directory_.path().string()) {}

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

   private:
    test_files::ScratchDir directory_;
    std::string path_;
};

// Root ignores permission bits; while this guard lives the effective user
// is "nobody" (65534), who owns the given directory, so read-only entries
// really refuse changes. Does nothing when the tests do not run as root.
class Unprivileged {
   public:
    explicit Unprivileged(const std::string& owned_directory) : dropped_(geteuid() == 0) {
        if (!dropped_) return;
        EXPECT_EQ(chown(owned_directory.c_str(), NOBODY, NOBODY), 0);
        EXPECT_EQ(setegid(NOBODY), 0);
        EXPECT_EQ(seteuid(NOBODY), 0);
    }
    ~Unprivileged() {
        if (!dropped_) return;
        EXPECT_EQ(seteuid(0), 0);
        EXPECT_EQ(setegid(0), 0);
    }
    Unprivileged(const Unprivileged&) = delete;
    Unprivileged& operator=(const Unprivileged&) = delete;

   private:
    static constexpr uid_t NOBODY = 65534;
    bool dropped_;
};

// TMPDIR holds value (unset when it is null) while this guard lives; the
// process's own setting comes back afterwards, so that later tests and
// anything they start see the temporary directory they started with.
class TmpdirVariable {
   public:
    explicit TmpdirVariable(const char* value) {
        const char* old = getenv("TMPDIR");
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value == nullptr) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", value, 1);
        }
    }
    ~TmpdirVariable() {
        if (had_) {
            setenv("TMPDIR", old_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    TmpdirVariable(const TmpdirVariable&) = delete;
    TmpdirVariable& operator=(const TmpdirVariable&) = delete;

   private:
    bool had_;
    std::string old_;
};

}  // namespace posix_scratch
