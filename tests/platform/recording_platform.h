// A test backend of platform.h: answers every operation from a script,
// records every call with its arguments and result in order, and keeps a
// small in-memory file system so that whole sequences (staging, extraction,
// launch, removal) can run and be checked without touching the disk.
//
// Usage: call recording::reset() first (a fixture's SetUp), fill
// recording::script() and the file system, run the code under test, then
// compare recording::calls() (or a filtered view) with the expected list.
//
// Records read like the calls they stand for, with Win32 flags where a
// Boolean would be unclear:
//   temp_path(260) -> 7
//   create_directory("C:\T\Quillmarsh-setup-5") -> false
//   create_directory("C:\T\Quillmarsh-setup-6", security descriptor of 92 bytes) -> true
//   last_error() -> 183
//   heap_allocate(2048, 0) -> heap#1
//   full_path("C:/T/sub/../x", 0) -> 7
//   find_first("C:\T\x\*") -> find#1 "." 0x10
//   write_file(file#1, 512) -> true, 512 written
//   utf8_to_wide("d/\xC3\xA9t\xC3\xA9", 7, 511) -> 5   (bytes: printable ASCII
//                                              as is, every other byte \xNN)
//   free_pages(pages#2)
//   exit_process(1)
// Handles and blocks are named by kind and creation order (file#1, pages#2);
// a value the platform never handed out prints as "unknown 0x...".
//
// Failure injection: script().outcomes[name] is a queue consumed one entry
// per call of that operation (named as in the records). 0 lets the call
// behave normally; any other value makes it fail, with that value as its
// last error. An empty queue means normal behaviour.
#pragma once

#include <stdint.h>

#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace recording {

// Thrown by platform_exit_process, which must not return. Tests catch it.
struct ProcessExit {
    uint32_t code;
};

struct Script {
    // GetCommandLineW: returned in place, so it must outlive the run.
    std::u16string command_line = u"\"C:\\Setup\\Quillmarsh Setup.exe\"";
    // GetModuleFileNameW: cut to the capacity as Windows cuts it, unless
    // module_path_result overrides the answer (nothing is written then).
    std::u16string module_path = u"C:\\Setup\\Quillmarsh Setup.exe";
    std::optional<uint32_t> module_path_result;
    // RT_RCDATA resources by identifier. resource_size overrides the answer
    // of SizeofResource for any found resource.
    std::map<uint32_t, std::vector<uint8_t>> resources;
    std::optional<uint32_t> resource_size;
    // GetTempPathW: written only when it fits with its terminator, else the
    // needed size is answered; temp_path_result overrides (nothing written).
    std::u16string temp_path = u"C:\\T\\";
    std::optional<uint32_t> temp_path_result;
    // GetTempPath2W's answer, answered like temp_path. Unset: KERNEL32 does
    // not export the function (GetModuleHandleW answers only "kernel32.dll").
    std::optional<std::u16string> temp_path2;
    // What GetFullPathNameW makes a relative path absolute against.
    std::u16string current_directory = u"C:\\Setup";
    uint64_t performance_counter = 0;
    uint32_t process_id = 0;
    uint64_t tick_count = 0;
    // VirtualAlloc refuses sizes of 0 and above this limit.
    uint64_t page_limit = uint64_t{1} << 30;
    // WriteFile calls, counted from 1 over the run, that store and report
    // fewer bytes than asked: call number -> bytes written.
    std::map<int, uint32_t> short_writes;
    // GetExitCodeProcess of every child.
    uint32_t child_exit_code = 0;
    // See the header comment.
    std::map<std::string, std::deque<uint32_t>> outcomes;
};

// The script of the current test; reset() restores the defaults above.
Script& script();

// Clears the script, the record, the file system and the last error, and
// releases every block the code under test left allocated.
void reset();

// Makes call number `nth` (from 1) of the operation fail with `error`,
// letting the calls before it behave normally.
void fail_call(const std::string& name, int nth, uint32_t error);

// The record, in call order.
const std::vector<std::string>& calls();
// Only the records of the named operations, in call order.
std::vector<std::string> calls_of(std::initializer_list<std::string> names);
// The operation names alone, in call order.
std::vector<std::string> call_names();
int call_count(const std::string& name);

// The in-memory file system. Paths are matched exactly (case-sensitively)
// after "/" is read as "\" and runs of separators are collapsed, except
// that a path in the prefix form ("\\?\C:\x", "\\?\UNC\server\share") is
// taken as written, as Windows takes it: only the prefix goes, so "/", ".."
// and doubled separators there name nothing that exists. A path that begins
// with two separators names a share ("\\server\share\x"). A path with
// no separator that ends in ':' (a drive) always exists as a directory.
// Links are directory links unless said otherwise; paths through a link
// resolve to its target, the link itself is what the last component names.
// Setting attributes follows a link in the last component too, as
// SetFileAttributesW does.
void add_directory(const std::u16string& path, uint32_t attributes = 0);
void add_file(const std::u16string& path, const std::string& contents = "",
              uint32_t attributes = 0);
void add_link(const std::u16string& path, const std::u16string& target, bool directory = true);
bool exists(const std::u16string& path);
// The security descriptor a directory was created with, if any.
std::optional<std::vector<uint8_t>> security_descriptor_of(const std::u16string& path);
// Attributes as platform_file_attributes would answer, without a record.
uint32_t attributes_of(const std::u16string& path);
std::optional<std::string> file_contents(const std::u16string& path);
// Every entry under root, relative to it, sorted: directories end in "\",
// links read "name -> target", files are their names.
std::vector<std::string> listing(const std::u16string& root);

// What is still held by the code under test.
int open_handles();
int live_page_blocks();
int live_heap_blocks();

// UTF-16 to UTF-8 for messages and records (an unpaired surrogate prints as
// \u{XXXX}), and back (the text must be valid UTF-8).
std::string narrow(const std::u16string& text);
std::u16string widen(const std::string& text);

}  // namespace recording
