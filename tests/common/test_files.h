// What every test on the real file system needs: a scratch directory of its
// own, and whole files read and written in one call; and the name of a table
// row turned into a test's name.
#pragma once

#include <stdint.h>

#include <filesystem>
#include <string>
#include <vector>

namespace test_files {

// A fresh directory under base (the temporary directory by default),
// removed with everything in it on destruction, read-only directories
// included. When it cannot be made, the constructor throws, naming the
// place and the reason: a test that went on without it would write into
// the current directory.
class ScratchDir {
   public:
    explicit ScratchDir(const std::filesystem::path& base = std::filesystem::temp_directory_path());
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

   private:
    std::filesystem::path path_;
};

// A whole file's bytes; empty when it cannot be read, which the tests that
// compare contents take as a difference.
std::string read_file(const std::filesystem::path& path);
std::vector<uint8_t> read_bytes(const std::filesystem::path& path);

// Makes path hold exactly these bytes, and its missing parent directories
// first. Throws when the file cannot be written, so that a fixture that was
// not made cannot pass for one that was.
void write_file(const std::filesystem::path& path, const std::string& bytes);
void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// A table row's label as the name of a parameterized test, which GoogleTest
// takes only in letters, digits and '_': ASCII letters and digits stay, every
// run of other bytes becomes one '_'.
std::string test_name(const std::string& label);

}  // namespace test_files
