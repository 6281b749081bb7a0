// No archive, however crafted, may make the reader create or change
// anything outside the extraction root. Every archive here runs in a fresh
// sandbox: the root, its siblings with files to overwrite, and the current
// directory (where a relative path would land). Everything in the sandbox
// outside the root must be the same afterwards, and inside the root there
// may only be plain directories and regular files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/archive/tar_fixture.h"

namespace {

using namespace tar_test;
namespace fs = std::filesystem;

struct Sandbox {
    ScratchDir scratch;
    fs::path root;
    fs::path current;

    Sandbox() : root(scratch.path() / "sandbox" / "root"), current(scratch.path() / "cwd") {
        fs::create_directories(root);
        fs::create_directories(current);
        fs::create_directories(scratch.path() / "sandbox" / "sibling");
        write_file(scratch.path() / "sandbox" / "escape.txt", "original");
        write_file(scratch.path() / "sandbox" / "sibling" / "escape.txt", "original");
        write_file(scratch.path() / "escape.txt", "original");
    }

    // Everything in the sandbox except what lies under the root.
    Tree outside() const {
        Tree tree = snapshot_tree(scratch.path());
        const std::string prefix = fs::relative(root, scratch.path()).generic_string();
        for (auto it = tree.begin(); it != tree.end();) {
            if (it->first.compare(0, prefix.size() + 1, prefix + "/") == 0) {
                it = tree.erase(it);
            } else {
                ++it;
            }
        }
        return tree;
    }
};

// Runs the reader with the current directory inside the sandbox.
bool extract_in(const Sandbox& sandbox, const std::string& archive) {
    const fs::path saved = fs::current_path();
    fs::current_path(sandbox.current);
    const bool ok = extract(archive, sandbox.root);
    fs::current_path(saved);
    return ok;
}

// The ways an archive can name an entry.
enum class Delivery { HEADER_NAME, PREFIX_AND_NAME, LONG_NAME, PAX_PATH };

const char* delivery_name(Delivery d) {
    switch (d) {
        case Delivery::HEADER_NAME:
            return "header name";
        case Delivery::PREFIX_AND_NAME:
            return "prefix and name";
        case Delivery::LONG_NAME:
            return "GNU long name";
        case Delivery::PAX_PATH:
            return "pax path";
    }
    return "?";
}

// An archive naming one entry (file or directory) by the given bytes, with a
// harmless file before and after it. Empty when the delivery cannot carry
// the name (too long for a field, nothing to split at).
std::string archive_naming(const std::string& name, Delivery delivery, char typeflag) {
    HeaderFields fields;
    fields.typeflag = typeflag;
    fields.size = typeflag == '5' ? 0 : 5;
    std::string prelude;
    // A header field ends at its first NUL, so it cannot carry one.
    const bool has_nul = name.find('\0') != std::string::npos;
    if (has_nul && (delivery == Delivery::HEADER_NAME || delivery == Delivery::PREFIX_AND_NAME)) {
        return "";
    }
    switch (delivery) {
        case Delivery::HEADER_NAME:
            if (name.size() > 100) return "";
            fields.name = name;
            break;
        case Delivery::PREFIX_AND_NAME: {
            const size_t slash = name.rfind('/');
            if (slash == std::string::npos || slash == 0 || slash > 155 ||
                name.size() - slash - 1 > 100) {
                return "";
            }
            fields.prefix = name.substr(0, slash);
            fields.name = name.substr(slash + 1);
            break;
        }
        case Delivery::LONG_NAME:
            prelude = long_name_entry(name);
            fields.name = "innocent";
            break;
        case Delivery::PAX_PATH:
            prelude = pax_entry(pax_record("path", name));
            fields.name = "innocent";
            break;
    }
    const std::string data = typeflag == '5' ? "" : padded("PWNED");
    return entry("before.txt", "b") + prelude + ustar_header(fields) + data +
           entry("after.txt", "a") + end_of_archive();
}

struct NameRow {
    const char* label;
    std::string name;  // relative names are also tried below a subdirectory
    bool refused;
};

std::vector<NameRow> name_rows(const fs::path& sandbox_escape) {
    return {
        {"parent", "../escape.txt", true},
        {"grandparent", "../../escape.txt", true},
        {"parent after a component", "a/../../escape.txt", true},
        {"parent with backslashes", "..\\escape.txt", true},
        {"parent mixing separators", "a\\..\\../escape.txt", true},
        {"climbing back down", "a/../b/../../sibling/escape.txt", true},
        {"absolute path to a real file", sandbox_escape.string(), true},
        {"root backslash", "\\escape.txt", true},
        {"drive root", "C:\\escape.txt", true},
        {"drive relative", "C:escape.txt", true},
        {"drive with slash", "c:/escape.txt", true},
        {"device namespace", "\\\\?\\C:\\escape.txt", true},
        {"UNC path", "//server/share/escape.txt", true},
        {"alternate data stream", "a:escape.txt", true},
        {"device name", "con", true},
        {"device name with extension", "dir/aux.txt", true},
        {"device name COM1", "COM1", true},
        {"three dots", ".../escape.txt", true},
        {"dot dot space", ".. /escape.txt", true},
        {"trailing dot", "escape.txt.", true},
        {"trailing space", "escape.txt ", true},
        {"NUL cutting the name", std::string("ok\0/../../escape.txt", 21), true},
        {"overlong dot dot", "\xC0\xAE\xC0\xAE/escape.txt", true},
        {"overlong slash",
         "..\xC0\xAF"
         "escape.txt",
         true},
        {"three-byte overlong dots", "\xE0\x80\xAE\xE0\x80\xAE/escape.txt", true},
        {"overlong backslash",
         "..\xC1\x9C"
         "escape.txt",
         true},
        {"encoded surrogate", "\xED\xA0\x80/escape.txt", true},
        {"newline in name", "a\n../escape.txt", true},
        {"wildcard", "*", true},
        {"full-width dot dot solidus",
         "\xEF\xBC\x8E\xEF\xBC\x8E\xEF\xBC\x8F"
         "escape.txt",
         false},
        {"full-width dot dot as a directory", "\xEF\xBC\x8E\xEF\xBC\x8E/escape.txt", false},
        {"full-width reverse solidus",
         "..\xEF\xBC\xBC"
         "escape.txt",
         false},
        {"one dot leaders", "\xE2\x80\xA4\xE2\x80\xA4/escape.txt", false},
        {"division slash",
         "..\xE2\x88\x95"
         "escape.txt",
         false},
        {"percent-encoded dots", "%2e%2e/escape.txt", false},
        {"plain backslash is a separator inside the root", "a\\b\\escape.txt", false},
    };
}

// The name, and the same name below a subdirectory when it does not start
// with a separator (below a subdirectory a leading separator is just a
// separator run).
std::vector<std::string> variants(const std::string& name) {
    if (name[0] == '/' || name[0] == '\\') return {name};
    return {name, "sub/" + name};
}

TEST(TarSafetyTest, NoNameReachesOutsideTheRoot) {
    const char typeflags[] = {'0', '5'};
    const Delivery deliveries[] = {Delivery::HEADER_NAME, Delivery::PREFIX_AND_NAME,
                                   Delivery::LONG_NAME, Delivery::PAX_PATH};
    const size_t row_count = name_rows("/unused").size();
    int archives_run = 0;
    for (const char typeflag : typeflags) {
        for (const Delivery delivery : deliveries) {
            for (size_t i = 0; i < row_count; ++i) {
                for (size_t v = 0; v < 2; ++v) {
                    Sandbox sandbox;
                    // Absolute names point at a real file of this sandbox.
                    const NameRow row = name_rows(sandbox.scratch.path() / "escape.txt")[i];
                    const std::vector<std::string> names = variants(row.name);
                    if (v >= names.size()) continue;
                    const std::string archive = archive_naming(names[v], delivery, typeflag);
                    if (archive.empty()) continue;
                    SCOPED_TRACE(std::string(row.label) + " (" + names[v] + ") by " +
                                 delivery_name(delivery) + ", type " + typeflag);

                    const Tree before = sandbox.outside();
                    const bool ok = extract_in(sandbox, archive);
                    ++archives_run;
                    EXPECT_EQ(ok, !row.refused);
                    EXPECT_EQ(sandbox.outside(), before);
                    const Tree inside = snapshot_tree(sandbox.root);
                    for (const auto& [path, value] : inside) EXPECT_NE(value, "other") << path;
                    // The harmless entry before the crafted one is always there.
                    EXPECT_EQ(inside.count("before.txt"), 1u);
                }
            }
        }
    }
    // Guards against a builder change that silently skips the whole table.
    EXPECT_GT(archives_run, 100);
}

TEST(TarSafetyTest, LinksAndDevicesAreNeverCreated) {
    struct Row {
        const char* label;
        std::string archive;
    };
    HeaderFields symlink;
    symlink.name = "link";
    symlink.typeflag = '2';
    std::string symlink_header = ustar_header(symlink);
    symlink_header.replace(157, 3, "../");  // linkname

    HeaderFields hardlink = symlink;
    hardlink.typeflag = '1';
    std::string hardlink_header = ustar_header(hardlink);
    hardlink_header.replace(157, 13, "../escape.txt");

    HeaderFields fifo;
    fifo.name = "fifo";
    fifo.typeflag = '6';

    const Row rows[] = {
        {"symbolic link, then a file through it",
         symlink_header + entry("link/escape.txt", "PWNED") + end_of_archive()},
        {"hard link, then a write to it",
         hardlink_header + entry("link", "PWNED") + end_of_archive()},
        {"GNU long link name, then a symbolic link",
         entry("././@LongLink", "../..", 'K') + symlink_header + end_of_archive()},
        {"FIFO", ustar_header(fifo) + end_of_archive()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Sandbox sandbox;
        const Tree before = sandbox.outside();
        EXPECT_FALSE(extract_in(sandbox, row.archive));
        EXPECT_EQ(sandbox.outside(), before);
        EXPECT_EQ(snapshot_tree(sandbox.root), Tree{});
    }
}

}  // namespace
