// The tar reader and the entry path sanitizer on the Windows layer (under
// Wine): hand-built archives extracted with extract_tar into a staging
// directory made by create_staging_directory, the result read back with
// Win32 calls, then removed with remove_tree. The safety rows check that a
// refused name leaves nothing behind anywhere the name could have reached:
// the temporary directory, the user profiles, the drive roots and the
// current directories. No symbolic links: Wine 8 deletes their targets.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "archive/tar_reader.h"
#include "platform/platform.h"
#include "util/staging.h"

namespace {

// --- archive builders ------------------------------------------------------

std::string octal(uint64_t value, size_t digits) {
    std::string text(digits, '0');
    for (size_t i = digits; i-- > 0; value >>= 3) text[i] = static_cast<char>('0' + (value & 7));
    return text;
}

void put(std::string& block, size_t offset, size_t width, const std::string& text) {
    block.replace(offset, std::min(width, text.size()), text.substr(0, width));
}

// A ustar header block with a correct checksum.
std::string header(const std::string& name, uint64_t size, char typeflag,
                   const std::string& prefix = "") {
    std::string block(512, '\0');
    put(block, 0, 100, name);
    put(block, 100, 8, octal(0644, 7));
    put(block, 124, 12, octal(size, 11));
    put(block, 136, 12, octal(0, 11));
    block[156] = typeflag;
    put(block, 257, 8,
        std::string("ustar\0"
                    "00",
                    8));
    put(block, 345, 155, prefix);
    block.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    for (unsigned char byte : block) sum += byte;
    put(block, 148, 8, octal(sum, 6) + std::string("\0 ", 2));
    return block;
}

std::string padded(std::string data) {
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
}

std::string file(const std::string& name, const std::string& data) {
    return header(name, data.size(), '0') + padded(data);
}
std::string directory(const std::string& name) { return header(name, 0, '5'); }
std::string prefixed_file(const std::string& prefix, const std::string& name,
                          const std::string& data) {
    return header(name, data.size(), '0', prefix) + padded(data);
}
// GNU 'L': the next entry's name, with the NUL GNU tar adds.
std::string long_name(const std::string& name) {
    return header("././@LongLink", name.size() + 1, 'L') + padded(name + '\0');
}
// pax 'x' with one "path" record.
std::string pax_path(const std::string& path) {
    const size_t body = std::string(" path=\n").size() + path.size();
    size_t length = body + 1;
    while (std::to_string(length).size() + body != length) ++length;
    const std::string record = std::to_string(length) + " path=" + path + "\n";
    return header("PaxHeaders/x", record.size(), 'x') + padded(record);
}
std::string end_of_archive() { return std::string(1024, '\0'); }

// 2.5 MiB that no shifted copy matches: a write split at the wrong place or
// a chunk written twice changes the digest.
std::string large_contents() {
    std::string data(2621440, '\0');
    uint32_t x = 0x12345678;
    for (char& byte : data) {
        x = x * 1664525u + 1013904223u;
        byte = static_cast<char>(x >> 24);
    }
    return data;
}

// --- reading the disk back with Win32 --------------------------------------

const wchar_t* w(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

std::string utf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// "file <size> <FNV-1a 64>" or "dir": short enough to print a whole tree.
std::string file_value(const std::string& contents) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (unsigned char byte : contents) hash = (hash ^ byte) * 0x100000001B3ull;
    std::ostringstream out;
    out << "file " << contents.size() << " " << std::hex << hash;
    return out.str();
}
const std::string DIR = "dir";

std::string read_back(const std::u16string& path) {
    const HANDLE handle = CreateFileW(w(path), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return "<unreadable>";
    std::string contents;
    char chunk[65536];
    DWORD got = 0;
    while (ReadFile(handle, chunk, sizeof chunk, &got, nullptr) && got != 0) {
        contents.append(chunk, got);
    }
    CloseHandle(handle);
    return contents;
}

bool is_dot_entry(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

// Relative path (components joined by "\") -> value.
using Tree = std::map<std::u16string, std::string>;

// Every entry below directory, files with their contents' digest.
void snapshot(const std::u16string& directory, const std::u16string& relative, Tree* tree) {
    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileW(w(directory + u"\\*"), &entry);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (is_dot_entry(entry.cFileName)) continue;
        const std::u16string name(reinterpret_cast<const char16_t*>(entry.cFileName));
        const std::u16string path = relative.empty() ? name : relative + u"\\" + name;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            (*tree)[path] = DIR;
            snapshot(directory + u"\\" + name, path, tree);
        } else {
            (*tree)[path] = file_value(read_back(directory + u"\\" + name));
        }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
}

Tree snapshot(const std::u16string& root) {
    Tree tree;
    snapshot(root, u"", &tree);
    return tree;
}

// Names and attributes of a directory's entries, with size and write time
// for files (recursive when asked): cheap enough for whole profile trees,
// and a file replaced from outside shows by its time.
void watch_directory(const std::u16string& directory, bool recursive, Tree* seen) {
    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileW(w(directory + u"\\*"), &entry);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (is_dot_entry(entry.cFileName)) continue;
        const std::u16string path =
            directory + u"\\" + reinterpret_cast<const char16_t*>(entry.cFileName);
        std::ostringstream value;
        value << std::hex << entry.dwFileAttributes;
        const bool is_directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // A directory's own write time moves whenever anything inside it is
        // created or removed, the staging directory included.
        if (!is_directory) {
            value << " " << entry.nFileSizeLow << " " << entry.ftLastWriteTime.dwLowDateTime;
        }
        (*seen)[path] = value.str();
        if (recursive && is_directory && !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            watch_directory(path, true, seen);
        }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
}

std::u16string full_path(const char16_t* relative) {
    wchar_t buffer[MAX_PATH];
    const DWORD length =
        GetFullPathNameW(reinterpret_cast<const wchar_t*>(relative), MAX_PATH, buffer, nullptr);
    std::u16string path(reinterpret_cast<const char16_t*>(buffer), length);
    while (path.size() > 3 && path.back() == u'\\') path.pop_back();
    if (path.size() == 3) path.pop_back();  // "C:\" -> "C:", listed as "C:\*"
    return path;
}

// Every place a name that escaped the staging directory could land: the
// profiles tree (the temporary directory lives in it), the C: root, the
// current directory of the process and of drive C:, and the current drive's
// root, where "\name" would go.
Tree watch_outside() {
    Tree seen;
    watch_directory(u"C:\\users", true, &seen);
    for (const char16_t* place : {u"C:\\", u"C:", u".", u"\\"}) {
        watch_directory(full_path(place), false, &seen);
    }
    return seen;
}

std::string describe(const Tree& tree) {
    std::string text;
    for (const auto& [path, value] : tree) text += "  " + utf8(path) + " : " + value + "\n";
    return text;
}

// What changed outside, one line per entry, so a failure stays readable.
std::string differences(const Tree& before, const Tree& after) {
    std::string text;
    for (const auto& [path, value] : before) {
        const auto found = after.find(path);
        if (found == after.end()) {
            text += "  gone: " + utf8(path) + "\n";
        } else if (found->second != value) {
            text += "  changed: " + utf8(path) + " " + value + " -> " + found->second + "\n";
        }
    }
    for (const auto& [path, value] : after) {
        if (before.count(path) == 0) text += "  new: " + utf8(path) + " " + value + "\n";
    }
    return text;
}

bool exists(const std::u16string& path) {
    return GetFileAttributesW(w(path)) != INVALID_FILE_ATTRIBUTES;
}

// Runs one archive in a fresh staging directory and removes the tree again.
// Checks that the removal leaves nothing and that nothing appeared outside.
struct Extraction {
    bool ok = false;
    Tree tree;
};

Extraction extract_in_staging(const std::string& archive) {
    const Tree outside_before = watch_outside();
    Extraction result;
    EXPECT_EQ(create_staging_directory(), STAGING_CREATED);
    const std::u16string root(staging_dir);
    result.ok =
        extract_tar(reinterpret_cast<const uint8_t*>(archive.data()), archive.size(), root.c_str());
    result.tree = snapshot(root);
    remove_tree(root.c_str());
    EXPECT_FALSE(exists(root)) << "staging directory left behind";
    const Tree outside_after = watch_outside();
    EXPECT_TRUE(outside_after == outside_before) << differences(outside_before, outside_after);
    return result;
}

// The safety checks below rest on this: a stray file beside the staging
// directory does show.
TEST(Win32ExtractionTest, TheOutsideWatchSeesAStrayFile) {
    const Tree before = watch_outside();
    ASSERT_EQ(create_staging_directory(), STAGING_CREATED);
    const std::u16string stray = std::u16string(temp_dir) + u"qm-stray.txt";
    const HANDLE handle = CreateFileW(w(stray), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    CloseHandle(handle);
    remove_tree(staging_dir);
    const std::string seen = differences(before, watch_outside());
    const std::string expected_start = "  new: " + utf8(stray) + " ";
    EXPECT_EQ(seen.substr(0, expected_start.size()), expected_start) << seen;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 1) << seen;
    EXPECT_TRUE(DeleteFileW(w(stray)));
    EXPECT_EQ(differences(before, watch_outside()), "");
}

// --- accepted archives -------------------------------------------------------

struct ExtractionRow {
    const char* name;
    std::string archive;
    bool ok;
    Tree expected;
};

std::vector<ExtractionRow> extraction_rows() {
    const std::string big = large_contents();
    // 150 bytes: only an 'L' header or a pax path can carry it; with the
    // staging path in front the whole stays below MAX_PATH (260).
    const std::string long_a = "long/" + std::string(70, 'a') + "/" + std::string(70, 'b') + ".t";
    const std::string long_b = "pax/" + std::string(71, 'c') + "/" + std::string(70, 'd') + ".t";
    const std::u16string wide_a =
        u"long\\" + std::u16string(70, u'a') + u"\\" + std::u16string(70, u'b') + u".t";
    const std::u16string wide_b =
        u"pax\\" + std::u16string(71, u'c') + u"\\" + std::u16string(70, u'd') + u".t";
    return {
        {"nested directories, implicit parents, a ustar prefix, '.' and doubled separators",
         directory("top/") + directory("top/mid/") + file("top/mid/leaf.txt", "leaf") +
             file("implicit/a/b/c.bin", "xyz") + prefixed_file("pre/fix", "name.txt", "prefixed") +
             file("./dot/./x", "dotted") + file("s//t\\u", "separators") + end_of_archive(),
         true,
         {{u"top", DIR},
          {u"top\\mid", DIR},
          {u"top\\mid\\leaf.txt", file_value("leaf")},
          {u"implicit", DIR},
          {u"implicit\\a", DIR},
          {u"implicit\\a\\b", DIR},
          {u"implicit\\a\\b\\c.bin", file_value("xyz")},
          {u"pre", DIR},
          {u"pre\\fix", DIR},
          {u"pre\\fix\\name.txt", file_value("prefixed")},
          {u"dot", DIR},
          {u"dot\\x", file_value("dotted")},
          {u"s", DIR},
          {u"s\\t", DIR},
          {u"s\\t\\u", file_value("separators")}}},
        {"UTF-8 names land as their UTF-16 names, through every name channel",
         file("d\xC3\xA9j\xC3\xA0/\xC3\xA9t\xC3\xA9.txt", "latin") +
             file("\xE6\x97\xA5\xE6\x9C\xAC/\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB",
                  "cjk") +
             file("\xF0\x9F\x98\x80.txt", "astral") +
             pax_path("\xC3\xBCn\xC3\xAF/\xCE\xB1\xCE\xB2\xCE\xB3") + file("ignored", "pax") +
             long_name("\xD0\xB4\xD0\xBB\xD0\xB8\xD0\xBD\xD0\xBD\xD0\xBE") + file("ignored", "L") +
             // Full-width dots and solidus are ordinary characters on
             // Windows: no separator, no "..".
             file("\xEF\xBC\x8E\xEF\xBC\x8E\xEF\xBC\x8Fx", "fullwidth") +
             file("del\x7F", "U+007F") +
             // Wine shows Unix names with characters Windows forbids through
             // private-use look-alikes (U+F02E for '.', U+F02F for '/'); the
             // other way round they stay ordinary characters.
             file("\xEF\x80\xAE\xEF\x80\xAE\xEF\x80\xAFx", "private use") + end_of_archive(),
         true,
         {{u"d\u00E9j\u00E0", DIR},
          {u"d\u00E9j\u00E0\\\u00E9t\u00E9.txt", file_value("latin")},
          {u"\u65E5\u672C", DIR},
          {u"\u65E5\u672C\\\u30D5\u30A1\u30A4\u30EB", file_value("cjk")},
          {u"\U0001F600.txt", file_value("astral")},
          {u"\u00FCn\u00EF", DIR},
          {u"\u00FCn\u00EF\\\u03B1\u03B2\u03B3", file_value("pax")},
          {u"\u0434\u043B\u0438\u043D\u043D\u043E", file_value("L")},
          {u"\uFF0E\uFF0E\uFF0Fx", file_value("fullwidth")},
          {u"del\u007F", file_value("U+007F")},
          {u"\uF02E\uF02E\uF02Fx", file_value("private use")}}},
        {"names beyond the 100-byte field through 'L' and pax",
         long_name(long_a) + file("x", "from L") + pax_path(long_b) + file("y", "from pax") +
             end_of_archive(),
         true,
         {{u"long", DIR},
          {u"long\\" + std::u16string(70, u'a'), DIR},
          {wide_a, file_value("from L")},
          {u"pax", DIR},
          {u"pax\\" + std::u16string(71, u'c'), DIR},
          {wide_b, file_value("from pax")}}},
        {"a 2.5 MiB file and an empty one",
         file("big.bin", big) + file("empty", "") + end_of_archive(),
         true,
         {{u"big.bin", file_value(big)}, {u"empty", file_value("")}}},
        {"a later file replaces an earlier one, the longer contents cut",
         file("same.txt", "the first and longer contents") + file("same.txt", "second") +
             end_of_archive(),
         true,
         {{u"same.txt", file_value("second")}}},
        // Windows names ignore case: the second entry opens the first file,
        // which keeps its spelling.
        {"a name differing only in case replaces the earlier file",
         file("Case.txt", "first") + file("CASE.TXT", "second") + end_of_archive(),
         true,
         {{u"Case.txt", file_value("second")}}},
        {"a directory entry for an existing directory",
         file("d/f", "x") + directory("d/") + directory("d") + file("d/g", "y") + end_of_archive(),
         true,
         {{u"d", DIR}, {u"d\\f", file_value("x")}, {u"d\\g", file_value("y")}}},
        {"a file entry onto an existing directory fails and stops the walk",
         directory("d/") + file("d", "x") + file("after", "y") + end_of_archive(),
         false,
         {{u"d", DIR}}},
        {"a file below an existing file fails",
         file("f", "x") + file("f/g", "y") + file("after", "y") + end_of_archive(),
         false,
         {{u"f", file_value("x")}}},
    };
}

TEST(Win32ExtractionTest, ArchivesLandOnDiskAsTheirEntriesSay) {
    for (const ExtractionRow& row : extraction_rows()) {
        SCOPED_TRACE(row.name);
        const Extraction result = extract_in_staging(row.archive);
        EXPECT_EQ(result.ok, row.ok);
        EXPECT_EQ(result.tree, row.expected) << "on disk:\n"
                                             << describe(result.tree) << "expected:\n"
                                             << describe(row.expected);
    }
}

// --- refused names -----------------------------------------------------------

struct RefusedName {
    const char* name;
    std::string bytes;
};

std::vector<RefusedName> refused_names() {
    return {
        {"..", ".."},
        {"../ at the start", "../escape.txt"},
        {"climbing out after a descent", "a/../../escape.txt"},
        {"..\\ at the start", "..\\escape.txt"},
        {"backslash climb after a descent", "sub\\..\\..\\escape.txt"},
        {"three dots", ".../escape.txt"},
        {"absolute with /", "/escape.txt"},
        {"absolute with \\", "\\escape.txt"},
        {"UNC with slashes", "//server/share/escape.txt"},
        {"UNC", "\\\\server\\share\\escape.txt"},
        {"Win32 file namespace", "\\\\?\\C:\\escape.txt"},
        {"Win32 device namespace", "\\\\.\\C:\\escape.txt"},
        {"drive-relative C:x", "C:x"},
        {"drive-relative lower case", "c:escape.txt"},
        {"drive root", "C:\\escape.txt"},
        {"drive root with /", "c:/escape.txt"},
        {"drive designator in a later component", "sub/C:x"},
        {"alternate data stream", "stream.txt:hidden"},
        {"default data stream", "stream.txt::$DATA"},
        {"CON", "CON"},
        {"nul.txt", "nul.txt"},
        {"COM1", "COM1"},
        {"lpt9 with an extension", "lpt9.log"},
        {"device name as a middle component", "sub/aux/x.txt"},
        {"trailing dot", "escape."},
        {"trailing space", "escape "},
        {"directory with a trailing dot", "dir./x.txt"},
        {"directory with a trailing space", "dir /x.txt"},
        {"wildcard *", "a*b"},
        {"wildcard ?", "a?b"},
        {"redirection <", "a<b"},
        {"redirection >", "a>b"},
        {"pipe", "a|b"},
        {"quotation mark", "a\"b"},
        {"tab", "a\tb"},
        {"newline", "a\nb"},
        // Each of these turns into a dangerous character under a lax
        // decoder: overlong '.', '/' and '\', an encoded NUL, and a
        // surrogate pair encoded as two 3-byte forms.
        {"overlong 2-byte dots", "\xC0\xAE\xC0\xAE/escape.txt"},
        {"overlong 3-byte dots", "\xE0\x80\xAE\xE0\x80\xAE/escape.txt"},
        {"overlong solidus", "..\xC0\xAFx.txt"},
        {"overlong backslash", "..\xC1\x9Cx.txt"},
        {"overlong NUL", "ok\xC0\x80/../escape.txt"},
        {"encoded surrogates", "\xED\xA0\xBD\xED\xB8\x80.txt"},
        {"a lone 0xFF", "\xFFx.txt"},
    };
}

// Each name, as a file entry, a directory entry, a pax path and a long
// name, between two good entries: the first is written, the walk stops at
// the refused one, and nothing reaches outside the staging directory.
TEST(Win32ExtractionTest, RefusedNamesStopTheWalkAndTouchNothingOutside) {
    const Tree only_first = {{u"first.txt", file_value("first")}};
    for (const RefusedName& row : refused_names()) {
        SCOPED_TRACE(row.name);
        const std::pair<const char*, std::string> channels[] = {
            {"file", file(row.bytes, "escaped")},
            {"directory", directory(row.bytes)},
            {"pax path", pax_path(row.bytes) + file("innocent", "escaped")},
            {"long name", long_name(row.bytes) + file("innocent", "escaped")},
        };
        for (const auto& [channel, hostile] : channels) {
            SCOPED_TRACE(channel);
            const Extraction result = extract_in_staging(
                file("first.txt", "first") + hostile + file("last.txt", "last") + end_of_archive());
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.tree, only_first) << describe(result.tree);
        }
    }
}

// remove_tree after an extraction: read-only files and directories at
// several depths, dot names and non-ASCII names all go.
TEST(Win32ExtractionTest, RemoveTreeTakesAnExtractedTreeWithReadOnlyEntries) {
    const std::string archive = directory("ro-dir/") + file("ro-dir/ro-file", "x") +
                                file("ro-dir/deep/er/f", "y") + file(".hidden", "z") +
                                file("..x", "w") + file("\xC3\xA9t\xC3\xA9/\xE2\x82\xAC", "v") +
                                end_of_archive();
    const Tree outside_before = watch_outside();
    ASSERT_EQ(create_staging_directory(), STAGING_CREATED);
    const std::u16string root(staging_dir);
    EXPECT_TRUE(extract_tar(reinterpret_cast<const uint8_t*>(archive.data()), archive.size(),
                            root.c_str()));
    EXPECT_EQ(snapshot(root).size(), 9u) << describe(snapshot(root));
    for (const char16_t* name : {u"\\ro-dir\\ro-file", u"\\ro-dir\\deep\\er\\f", u"\\.hidden"}) {
        const std::u16string path = root + name;
        EXPECT_TRUE(SetFileAttributesW(w(path), FILE_ATTRIBUTE_READONLY)) << utf8(path);
        EXPECT_NE(GetFileAttributesW(w(path)) & FILE_ATTRIBUTE_READONLY, 0u) << utf8(path);
    }
    // Windows keeps the read-only bit of a directory; Wine 8 accepts it and
    // forgets it, so it is set but not read back.
    for (const char16_t* name : {u"\\ro-dir\\deep\\er", u"\\ro-dir", u"\\\u00E9t\u00E9"}) {
        EXPECT_TRUE(SetFileAttributesW(w(root + name), FILE_ATTRIBUTE_READONLY))
            << utf8(root + name);
    }
    // Read-only really stands in the way of a plain delete.
    EXPECT_FALSE(DeleteFileW(w(root + u"\\ro-dir\\ro-file")));

    remove_tree(root.c_str());
    EXPECT_FALSE(exists(root));
    EXPECT_EQ(differences(outside_before, watch_outside()), "");
}

}  // namespace
