/*
 * Answers the platform calls from an in-memory model of files, handles and memory blocks, and
 * keeps a text log of the calls. A test fills the Script and the file tree, runs the code it
 * examines, then reads the log, the tree and the counts of what is still open or allocated. A call
 * that can be scripted to fail first takes its next outcome from the script; unless that fails it,
 * the call works on the model and then records its arguments and result. All of this lives in one
 * static State, so reset() has to separate one test from the next.
 */
#include "tests/platform/recording_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/utf8.h"

namespace recording {
namespace {

enum class NodeKind { directory, file, link };

// One entry of the tree, stored under its full normalized path. It holds no reference to its
// parent or children; those relations follow from the paths alone.
struct Node {
    NodeKind kind;
    uint32_t attributes;  // READONLY and other bits beyond the kind
    std::string contents;
    std::u16string target;                     // link only
    // Decides whether the link reports the directory attribute and whether delete_file refuses it.
    // It is set when the link is added and not checked against the target.
    bool directory_link = true;                // link only
    std::vector<uint8_t> security_descriptor;  // as given at creation, if any
};

// A call accepts a handle only if it has the kind the call expects. File, process and thread
// handles end with close_handle, find handles with find_close, and the other kinds have no closing
// call.
enum class HandleKind { file, find, process, thread, found_resource, loaded_resource, module };

// An entry stays in the table after closing, with open set to false, so a second close or a late
// use can still be logged under its label.
struct HandleEntry {
    HandleKind kind;
    std::string label;
    bool open = true;
    std::u16string path;                    // file: where writes go
    std::vector<PlatformFindData> entries;  // find: the snapshot
    size_t next_entry = 0;                  // find
    uint32_t resource = 0;                  // resources
};

// Stays in the table after release with live set to false, which is how a double release is
// recognized.
struct Block {
    std::string label;
    bool pages;
    bool live = true;
};

// Whether text begins with start. memcmp, not basic_string::compare: see
// PathOrder.
bool starts_with(const std::u16string& text, const std::u16string& start) {
    // The size check comes first because memcmp would otherwise read past a shorter text. Testing
    // for equality alone makes the byte order of the units irrelevant.
    return text.size() >= start.size() &&
           std::memcmp(text.data(), start.data(), start.size() * sizeof(char16_t)) == 0;
}

// The order of std::less<std::u16string>, unit by unit and a prefix first,
// which listing() shows and the prefix scans below rely on. The deep-tree
// tests keep hundreds of paths that share tens of thousands of units, and
// in the unoptimized test build the standard compare, one call per unit,
// took most of their time: memcmp finds the stretch where two paths part,
// and only that stretch is compared unit by unit.
struct PathOrder {
    bool operator()(const std::u16string& a, const std::u16string& b) const {
        constexpr size_t STRETCH = 256;  // units
        const size_t common = std::min(a.size(), b.size());
        size_t at = 0;
        // at never exceeds common, so the unsigned difference cannot wrap. The loop stops at the
        // first stretch that differs, or when fewer than 256 units are left.
        while (common - at >= STRETCH &&
               std::memcmp(a.data() + at, b.data() + at, STRETCH * sizeof(char16_t)) == 0) {
            at += STRETCH;
        }
        // memcmp cannot decide the order itself: on a little-endian machine 0x0100 is stored as 00
        // 01 and 0x00FF as FF 00, so comparing bytes would put them the wrong way round.
        for (; at < common; ++at) {
            if (a[at] != b[at]) return a[at] < b[at];
        }
        // When one path is the beginning of the other, the shorter sorts first, so a directory
        // precedes everything below it.
        return a.size() < b.size();
    }
};

struct State {
    Script script;
    std::vector<std::string> calls;
    // In this order all paths that start with the same prefix stand next to each other, so a
    // directory's descendants are one run beginning at lower_bound.
    std::map<std::u16string, Node, PathOrder> nodes;
    std::map<PlatformHandle, HandleEntry> handles;
    std::map<void*, Block> blocks;
    std::map<std::string, int> created;  // per label kind, for numbering
    uint32_t last_error = 0;
    // Counts write_file calls from 1; the keys of the script's short_writes refer to this number.
    int write_calls = 0;
    bool has_links = false;  // a link was ever added
    // Values grow by 0x10 and are not reused before reset(), so a stale handle cannot be mistaken
    // for a newer one.
    PlatformHandle next_handle = 0x1000;
};

State& state() {
    // Built on first use, so a test file's static initializers may call in here whatever the order
    // of initialization.
    static State instance;
    return instance;
}

Script& current() { return state().script; }

// The address platform_function_address answers for GetTempPath2W when the
// script says the system has it; no real code lives there.
constexpr PlatformFunction TEMP_PATH2_ADDRESS = 0x7FF0'0000'2000;

// ---- record formatting ------------------------------------------------

std::string quoted(const std::u16string& text) { return "\"" + narrow(text) + "\""; }

// Printable ASCII is kept and other bytes become hex escapes, so the bytes 61 C3 are logged as
// "a\xC3" and ill-formed input stays readable.
std::string quoted_bytes(const uint8_t* bytes, int32_t length) {
    std::string out = "\"";
    for (int32_t i = 0; i < length; ++i) {
        const uint8_t byte = bytes[i];
        if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        }
    }
    return out + "\"";
}

std::string hex(uint64_t value) {
    char text[24];
    // The longest text is "0x", 16 digits and the terminator, 19 characters in all.
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string flag(bool value) { return value ? "true" : "false"; }

void record(const std::string& text) { state().calls.push_back(text); }

// ---- scripted failures ------------------------------------------------

// Consumes the next outcome of the operation; true when it is to fail, its
// value then being the last error.
bool scripted_failure(const std::string& name) {
    auto found = current().outcomes.find(name);
    // An operation with no queue, or with its queue used up, runs normally.
    if (found == current().outcomes.end() || found->second.empty()) return false;
    const uint32_t outcome = found->second.front();
    found->second.pop_front();
    // A 0 uses up its turn and lets the call through. With the queue {0, 5} the first call runs
    // and the second fails with error 5.
    if (outcome == 0) return false;
    state().last_error = outcome;
    return true;
}

// Returns false so that a bool function can set the error and leave in one statement. Callers that
// return handles ignore the result.
bool fail_with(uint32_t error) {
    state().last_error = error;
    return false;
}

// ---- handles and blocks -----------------------------------------------

std::string next_label(const std::string& kind) {
    // A missing count starts at 0 and is raised before use, so the first label is "file#1".
    // Numbers run separately for each kind, which keeps them independent of unrelated calls.
    return kind + "#" + std::to_string(++state().created[kind]);
}

// Registers an open handle under a fresh value. What belongs to one kind alone, such as a path or
// resource number, is filled in by the caller afterwards.
PlatformHandle new_handle(HandleKind kind, const std::string& label) {
    const PlatformHandle value = state().next_handle;
    state().next_handle += 0x10;
    HandleEntry entry;
    entry.kind = kind;
    entry.label = label;
    state().handles[value] = entry;
    return value;
}

// Returns null for an unknown handle, one of another kind or a closed one. The pointer stays valid
// while further handles are added, as a std::map does not move its elements.
HandleEntry* handle_entry(PlatformHandle handle, HandleKind kind) {
    auto found = state().handles.find(handle);
    if (found == state().handles.end() || found->second.kind != kind || !found->second.open) {
        return nullptr;
    }
    return &found->second;
}

// Produces the handle's name for the log. Labels replace raw values there, and a closed handle
// keeps its label.
std::string handle_name(PlatformHandle handle) {
    if (handle == 0) return "0";
    if (handle == PLATFORM_INVALID_HANDLE) return "INVALID_HANDLE_VALUE";
    auto found = state().handles.find(handle);
    if (found == state().handles.end()) return "unknown " + hex(handle);
    return found->second.label;
}

std::string block_name(const void* block) {
    if (block == nullptr) return "null";
    // The map's keys are plain void pointers, so const has to be cast away for the lookup; the
    // block itself is not touched.
    auto found = state().blocks.find(const_cast<void*>(block));
    if (found == state().blocks.end()) return "unknown " + hex(reinterpret_cast<uintptr_t>(block));
    return found->second.label;
}

void* new_block(uint64_t bytes, bool pages, bool zero_fill) {
    // A request for 0 bytes allocates one, because malloc(0) may return null and that would look
    // like a failure.
    void* block = std::malloc(static_cast<size_t>(bytes == 0 ? 1 : bytes));
    if (block == nullptr) return nullptr;
    // Memory that is not zero-filled is poisoned, so reliance on zeros shows.
    std::memset(block, zero_fill ? 0 : 0xA5, static_cast<size_t>(bytes));
    Block entry;
    entry.label = next_label(pages ? "pages" : "heap");
    entry.pages = pages;
    // malloc may hand out an address that was released before; the new entry then replaces the old
    // one.
    state().blocks[block] = entry;
    return block;
}

// Releases a block the code under test hands back; false for a pointer
// that is not a live block of that kind (a double or foreign release).
bool release_block(void* block, bool pages) {
    auto found = state().blocks.find(block);
    // A null pointer is not in the table and also ends here with false; both callers test for null
    // separately. Pages and heap blocks must go back through their own call.
    if (found == state().blocks.end() || !found->second.live || found->second.pages != pages) {
        return false;
    }
    // The entry is marked, not erased, so a second release of the same address finds it dead and
    // does not reach free() again.
    found->second.live = false;
    std::free(block);
    return true;
}

// ---- file system ------------------------------------------------------

bool is_separator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

// Brings a path to the form used as key in the tree: "C:\\a/b\" becomes "C:\a\b". It does not work
// out "." or "..".
std::u16string normalize(const std::u16string& path) {
    // The UNC form has to be tested first, since it also begins with the shorter prefix.
    // "\\?\UNC\srv\sh" becomes "\\srv\sh". In both prefixed forms the rest of the path is taken
    // over as it is.
    if (starts_with(path, u"\\\\?\\UNC\\")) return u"\\\\" + path.substr(8);
    if (starts_with(path, u"\\\\?\\")) return path.substr(4);
    // Two leading separators mark a network share and are put back as a pair; the collapsing below
    // would otherwise reduce them to one.
    const bool share = path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
    std::u16string out = share ? u"\\\\" : u"";
    for (char16_t unit : path.substr(share ? 2 : 0)) {
        if (is_separator(unit)) {
            if (out.empty() || out.back() != u'\\') out += u'\\';
        } else {
            out += unit;
        }
    }
    // Dropping the trailing separator turns "C:\" into "C:", the form is_drive expects. A lone "\"
    // is kept.
    if (out.size() > 1 && out.back() == u'\\') out.pop_back();
    return out;
}

// Drives have no node in the tree: a path such as "C:" counts as an existing directory by its form
// alone.
bool is_drive(const std::u16string& path) {
    return !path.empty() && path.back() == u':' && path.find(u'\\') == std::u16string::npos;
}

// "C:\a\b" gives "C:\a", and "C:\a" gives the drive "C:". A path without a separator gives an
// empty string.
std::u16string parent_of(const std::u16string& path) {
    const size_t slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

// The key has to match exactly, letter case included. The pointer is good until that node is
// erased or the tree is reset.
Node* node_at(const std::u16string& path) {
    auto found = state().nodes.find(path);
    return found == state().nodes.end() ? nullptr : &found->second;
}

// Replaces every link among the path's ancestors by its target, as the
// system does while it walks a path; the last component stays itself.
std::u16string resolve_parents(const std::u16string& raw) {
    std::u16string path = normalize(raw);
    // Without links the walk cannot change anything, and on deep paths it
    // would cost time quadratic in their length.
    if (!state().has_links) return path;
    // The limit ends the walk when links point at each other; the path is then returned as far as
    // it got.
    for (int depth = 0; depth < 32; ++depth) {
        bool replaced = false;
        // Tests each beginning of the path that stops before a separator: "C:", "C:\l" and so on.
        // The full path is not among them, which is why its last component is not followed.
        for (size_t i = path.find(u'\\'); i != std::u16string::npos; i = path.find(u'\\', i + 1)) {
            const Node* node = node_at(path.substr(0, i));
            if (node != nullptr && node->kind == NodeKind::link) {
                // With "C:\l" linked to "D:\t", "C:\l\x" becomes "D:\t\x". The scan then starts
                // over, because the target's path may itself run through links.
                path = normalize(node->target + path.substr(i));
                replaced = true;
                break;
            }
        }
        if (!replaced) return path;
    }
    return path;
}

// The path with a link in its last component followed too.
std::u16string resolve_all(const std::u16string& raw) {
    std::u16string path = resolve_parents(raw);
    for (int depth = 0; depth < 32; ++depth) {
        const Node* node = node_at(path);
        if (node == nullptr || node->kind != NodeKind::link) return path;
        // The target's own ancestors have to be resolved before the next lookup, or a target that
        // lies behind another link would not be found.
        path = resolve_parents(node->target);
    }
    return path;
}

// A link counts as a directory when the chain behind it ends at one. An empty path has no node
// here unless one was added under it, so a bare name's parent does not qualify.
bool is_directory_path(const std::u16string& resolved) {
    if (is_drive(resolved)) return true;
    const Node* node = node_at(resolve_all(resolved));
    return node != nullptr && node->kind == NodeKind::directory;
}

uint32_t node_attributes(const Node& node) {
    switch (node.kind) {
        case NodeKind::directory:
            return PLATFORM_ATTRIBUTE_DIRECTORY | node.attributes;
        case NodeKind::link:
            // The link's kind bits come from the flag given to add_link, so even a link whose
            // target is missing can report the directory bit.
            return PLATFORM_ATTRIBUTE_REPARSE_POINT |
                   (node.directory_link ? PLATFORM_ATTRIBUTE_DIRECTORY : 0) | node.attributes;
        case NodeKind::file:
            break;
    }
    // NORMAL is reported only for a file with no other bit set.
    return node.attributes == 0 ? PLATFORM_ATTRIBUTE_NORMAL : node.attributes;
}

bool has_children(const std::u16string& path) {
    // The separator belongs to the prefix: without it "C:\ab" would count as something below
    // "C:\a".
    const std::u16string prefix = path + u'\\';
    // One lookup is enough: if anything lies below the path, it sorts right at this position.
    auto next = state().nodes.lower_bound(prefix);
    return next != state().nodes.end() && starts_with(next->first, prefix);
}

std::vector<std::u16string> children_of(const std::u16string& path) {
    std::vector<std::u16string> names;
    const std::u16string prefix = path + u'\\';
    for (auto it = state().nodes.lower_bound(prefix);
         it != state().nodes.end() && starts_with(it->first, prefix); ++it) {
        const std::u16string rest = it->first.substr(prefix.size());
        // The run also holds deeper descendants. Below "C:\a", the rest "b" is a child, while
        // "b\c" still has a separator and is left out.
        if (rest.find(u'\\') == std::u16string::npos) names.push_back(rest);
    }
    return names;
}

PlatformFindData find_data(const std::u16string& name, uint32_t attributes) {
    PlatformFindData data;
    // Zeroing the whole record is what terminates the name, as the copy below writes no
    // terminator.
    std::memset(&data, 0, sizeof data);
    data.attributes = attributes;
    // A name too long for the record is cut so that its last unit stays zero.
    const size_t count = std::min<size_t>(name.size(), PLATFORM_FIND_NAME_CAPACITY - 1);
    std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(count), data.name);
    return data;
}

std::string describe_entry(const PlatformFindData& data) {
    return quoted(data.name) + " " + hex(data.attributes);
}

}  // namespace

// ---- public helpers ---------------------------------------------------

Script& script() { return current(); }

// Returns everything to the starting state: script, log, tree, handles, blocks and label numbers.
void reset() {
    State& s = state();
    for (auto& [block, entry] : s.blocks) {
        // Blocks already released were freed at that time. The live ones have to go before the
        // table is replaced, or their addresses would be lost.
        if (entry.live) std::free(block);
    }
    // The State is assigned in place, so a reference obtained from script() stays valid and now
    // shows the defaults.
    s = State();
}

// With nth = 3 the queue becomes {0, 0, error}: two calls run, the third fails and later ones run
// again. Counting starts at this call, and any earlier plan for the same name is discarded.
void fail_call(const std::string& name, int nth, uint32_t error) {
    std::deque<uint32_t>& queue = current().outcomes[name];
    queue.clear();
    for (int i = 1; i < nth; ++i) queue.push_back(0);
    queue.push_back(error);
}

const std::vector<std::string>& calls() { return state().calls; }

std::vector<std::string> calls_of(std::initializer_list<std::string> names) {
    std::vector<std::string> selected;
    for (const std::string& call : state().calls) {
        // A record begins with the operation's name and an opening parenthesis, so the text before
        // the first "(" is the name.
        const std::string name = call.substr(0, call.find('('));
        if (std::find(names.begin(), names.end(), name) != names.end()) selected.push_back(call);
    }
    return selected;
}

std::vector<std::string> call_names() {
    std::vector<std::string> names;
    for (const std::string& call : state().calls) names.push_back(call.substr(0, call.find('(')));
    return names;
}

int call_count(const std::string& name) {
    const std::vector<std::string> names = call_names();
    return static_cast<int>(std::count(names.begin(), names.end(), name));
}

// Replaces whatever stood at the path and does not ask for a parent, so a test can add entries in
// any order.
void add_directory(const std::u16string& path, uint32_t attributes) {
    state().nodes[normalize(path)] = Node{NodeKind::directory, attributes, "", u"", true, {}};
}

void add_file(const std::u16string& path, const std::string& contents, uint32_t attributes) {
    state().nodes[normalize(path)] = Node{NodeKind::file, attributes, contents, u"", true, {}};
}

void add_link(const std::u16string& path, const std::u16string& target, bool directory) {
    // resolve_parents skips its walk while this is false, so a link put into the tree without it
    // would not be followed. It stays set until reset().
    state().has_links = true;
    state().nodes[normalize(path)] = Node{NodeKind::link, 0, "", normalize(target), directory, {}};
}

// The last component is not followed, so a dangling link exists. A drive exists without a node.
bool exists(const std::u16string& path) {
    const std::u16string resolved = resolve_parents(path);
    return is_drive(resolved) || node_at(resolved) != nullptr;
}

std::optional<std::vector<uint8_t>> security_descriptor_of(const std::u16string& path) {
    const Node* node = node_at(resolve_parents(path));
    // Gives no value for a missing entry and also for one created without a descriptor; the two
    // cases look alike here.
    if (node == nullptr || node->security_descriptor.empty()) return std::nullopt;
    return node->security_descriptor;
}

uint32_t attributes_of(const std::u16string& path) {
    const std::u16string resolved = resolve_parents(path);
    if (is_drive(resolved)) return PLATFORM_ATTRIBUTE_DIRECTORY;
    const Node* node = node_at(resolved);
    return node == nullptr ? PLATFORM_INVALID_ATTRIBUTES : node_attributes(*node);
}

std::optional<std::string> file_contents(const std::u16string& path) {
    // Follows a link in the last place, unlike attributes_of, so a file can be read back through a
    // link to it.
    const Node* node = node_at(resolve_all(path));
    if (node == nullptr || node->kind != NodeKind::file) return std::nullopt;
    return node->contents;
}

// Lists everything below root at any depth, as paths relative to it in tree order. A directory
// appears as "sub\" and a link as "l -> C:\t".
std::vector<std::string> listing(const std::u16string& root) {
    std::vector<std::string> entries;
    const std::u16string prefix = normalize(root) + u'\\';
    for (auto it = state().nodes.lower_bound(prefix);
         it != state().nodes.end() && starts_with(it->first, prefix); ++it) {
        std::string entry = narrow(it->first.substr(prefix.size()));
        if (it->second.kind == NodeKind::directory) entry += "\\";
        if (it->second.kind == NodeKind::link) entry += " -> " + narrow(it->second.target);
        entries.push_back(entry);
    }
    return entries;
}

int open_handles() {
    int count = 0;
    for (const auto& [value, entry] : state().handles) {
        // Resource and module handles are never closed by a call, so counting them would look like
        // a leak.
        const bool closable = entry.kind != HandleKind::found_resource &&
                              entry.kind != HandleKind::loaded_resource &&
                              entry.kind != HandleKind::module;
        if (closable && entry.open) ++count;
    }
    return count;
}

int live_page_blocks() {
    int count = 0;
    // The condition adds 1 or 0. A block counts until its own release call has accepted it.
    for (const auto& [block, entry] : state().blocks) count += entry.pages && entry.live;
    return count;
}

int live_heap_blocks() {
    int count = 0;
    for (const auto& [block, entry] : state().blocks) count += !entry.pages && entry.live;
    return count;
}

std::string narrow(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t value = text[i];
        const bool high = value >= 0xD800 && value <= 0xDBFF;
        const bool low = value >= 0xDC00 && value <= 0xDFFF;
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair, and ++i consumes its second half. D83D DE00 gives 0x10000 +
            // 0xF400 + 0x200 = 0x1F600.
            value = 0x10000 + ((value - 0xD800) << 10) + (text[++i] - 0xDC00u);
        } else if (high || low) {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u{%04X}", value);
            out += escaped;
            continue;
        }
        if (value < 0x80) {
            out += static_cast<char>(value);
        } else if (value < 0x800) {
            // Two bytes carry 5 and 6 bits: U+00E9 becomes C3 A9. The longer forms below follow
            // the same scheme.
            out += static_cast<char>(0xC0 | (value >> 6));
            out += static_cast<char>(0x80 | (value & 0x3F));
        } else if (value < 0x10000) {
            out += static_cast<char>(0xE0 | (value >> 12));
            out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (value & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (value >> 18));
            out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (value & 0x3F));
        }
    }
    return out;
}

std::u16string widen(const std::string& text) {
    // UTF-16 never takes more units than UTF-8 takes bytes, so this size is enough; the string is
    // cut to its real length at the end.
    std::u16string out(text.size(), u'\0');
    // Empty text has to leave early, because the converter's 0 is read as a failure below.
    if (text.empty()) return out;
    const int32_t units = utf8_to_utf16_strict(reinterpret_cast<const uint8_t*>(text.data()),
                                               text.size(), out.data(), out.size());
    if (units == 0) std::abort();  // a test wrote an ill-formed literal
    out.resize(static_cast<size_t>(units));
    return out;
}

}  // namespace recording

using namespace recording;

// ---- process ------------------------------------------------------------

const char16_t* platform_command_line() {
    record("command_line() -> " + quoted(current().command_line));
    // The pointer leads into the script's own string, so it holds until the test changes
    // command_line or calls reset().
    return current().command_line.c_str();
}

uint32_t platform_module_path(char16_t* buffer, uint32_t capacity) {
    uint32_t result = 0;
    if (!scripted_failure("module_path")) {
        const std::u16string& path = current().module_path;
        if (current().module_path_result) {
            // A scripted result is returned alone; the buffer is not written.
            result = *current().module_path_result;
        } else if (capacity > 0) {
            const size_t kept = std::min<size_t>(path.size(), capacity - 1);
            std::copy(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(kept), buffer);
            buffer[kept] = 0;
            // A path that does not fit is cut and the capacity itself is returned. With capacity
            // 5, a path of 8 units leaves 4 and a terminator and answers 5, while a path of 4
            // units fits and answers 4.
            result = kept < path.size() ? capacity : static_cast<uint32_t>(kept);
        }
    }
    record("module_path(" + std::to_string(capacity) + ") -> " + std::to_string(result));
    return result;
}

void platform_exit_process(uint32_t exit_code) {
    record("exit_process(" + std::to_string(exit_code) + ")");
    // A real exit does not return, so neither may this. The exception leaves the code under test,
    // carrying the exit code to the test, and the call is already recorded by then.
    throw ProcessExit{exit_code};
}

void platform_error_box(const char16_t* text, const char16_t* title) {
    record("error_box(" + quoted(text) + ", " + quoted(title) + ")");
}

void platform_restrict_dll_search() { record("restrict_dll_search()"); }

PlatformHandle platform_module_handle(const char16_t* name) {
    PlatformHandle handle = 0;
    if (!scripted_failure("module_handle")) {
        if (narrow(name) == "kernel32.dll") {
            // The label has no number, so repeated lookups read the same in the log although each
            // one gets a new handle.
            handle = new_handle(HandleKind::module, "module#kernel32");
        } else {
            state().last_error = PLATFORM_ERROR_MOD_NOT_FOUND;
        }
    }
    record("module_handle(" + quoted(name) + ") -> " + handle_name(handle));
    return handle;
}

PlatformFunction platform_function_address(PlatformHandle module, const char* name) {
    PlatformFunction function = 0;
    const bool kernel32 = handle_entry(module, HandleKind::module) != nullptr;
    // The scripted outcome is taken first, so the call uses up its turn in the queue even when the
    // module handle is wrong.
    if (!scripted_failure("function_address") && kernel32) {
        // GetTempPath2W is found only when the script supplies a path for it, which lets a test
        // play a system with or without that function.
        if (std::string(name) == "GetTempPath2W" && current().temp_path2.has_value()) {
            function = TEMP_PATH2_ADDRESS;
        } else {
            state().last_error = PLATFORM_ERROR_PROC_NOT_FOUND;
        }
    }
    record("function_address(" + handle_name(module) + ", \"" + name + "\") -> " +
           (function == 0 ? std::string("0") : std::string(name)));
    return function;
}

// ---- payload resource -------------------------------------------------

PlatformHandle platform_find_resource(uint32_t identifier) {
    PlatformHandle handle = 0;
    if (!scripted_failure("find_resource")) {
        if (current().resources.count(identifier) != 0) {
            handle = new_handle(HandleKind::found_resource, "found#" + std::to_string(identifier));
            // The identifier travels with the handle: load_resource and resource_size find the
            // data through it, and load_resource passes it on to lock_resource.
            state().handles[handle].resource = identifier;
        } else {
            state().last_error = PLATFORM_ERROR_RESOURCE_NAME_NOT_FOUND;
        }
    }
    record("find_resource(" + std::to_string(identifier) + ") -> " + handle_name(handle));
    return handle;
}

PlatformHandle platform_load_resource(PlatformHandle found) {
    PlatformHandle handle = 0;
    // Loading takes the handle from find_resource, not one from an earlier load; another kind
    // gives 0.
    const HandleEntry* entry = handle_entry(found, HandleKind::found_resource);
    if (!scripted_failure("load_resource") && entry != nullptr) {
        const uint32_t identifier = entry->resource;
        handle = new_handle(HandleKind::loaded_resource, "loaded#" + std::to_string(identifier));
        state().handles[handle].resource = identifier;
    }
    record("load_resource(" + handle_name(found) + ") -> " + handle_name(handle));
    return handle;
}

uint32_t platform_resource_size(PlatformHandle found) {
    uint32_t size = 0;
    const HandleEntry* entry = handle_entry(found, HandleKind::found_resource);
    if (!scripted_failure("resource_size") && entry != nullptr) {
        // The script may state a size that differs from the data's real one, to show how the
        // caller deals with it.
        size = current().resource_size
                   ? *current().resource_size
                   : static_cast<uint32_t>(current().resources[entry->resource].size());
    }
    record("resource_size(" + handle_name(found) + ") -> " + std::to_string(size));
    return size;
}

const uint8_t* platform_lock_resource(PlatformHandle loaded) {
    static const uint8_t empty_resource[1] = {0};
    const uint8_t* bytes = nullptr;
    const HandleEntry* entry = handle_entry(loaded, HandleKind::loaded_resource);
    std::string label = "null";
    if (!scripted_failure("lock_resource") && entry != nullptr) {
        const std::vector<uint8_t>& data = current().resources[entry->resource];
        // An empty vector may have a null data pointer, which would read as a failed lock, so an
        // empty resource answers with the address of a static byte.
        bytes = data.empty() ? empty_resource : data.data();
        // The log names the resource rather than its address, which would change from run to run.
        label = "data#" + std::to_string(entry->resource);
    }
    record("lock_resource(" + handle_name(loaded) + ") -> " + label);
    return bytes;
}

// ---- memory -------------------------------------------------------------

void* platform_allocate_pages(uint64_t bytes) {
    void* block = nullptr;
    if (!scripted_failure("allocate_pages")) {
        // A request for no pages or for more than the script's page_limit fails as if memory had
        // run out, with nothing really allocated.
        if (bytes == 0 || bytes > current().page_limit) {
            state().last_error = PLATFORM_ERROR_NOT_ENOUGH_MEMORY;
        } else {
            block = new_block(bytes, true, true);
        }
    }
    record("allocate_pages(" + std::to_string(bytes) + ") -> " + block_name(block));
    return block;
}

void platform_free_pages(void* block) {
    const std::string name = block_name(block);
    // The release is tried first. Null is logged like an ordinary call, and any other pointer that
    // is refused gets a note in the log and is not freed.
    if (!release_block(block, true) && block != nullptr) {
        record("free_pages(" + name + ") (not a live page block)");
        return;
    }
    record("free_pages(" + name + ")");
}

void* platform_heap_allocate(uint64_t bytes, bool zero_fill) {
    void* block = nullptr;
    // Unlike page allocation, this accepts a size of 0 and knows no limit.
    if (!scripted_failure("heap_allocate")) block = new_block(bytes, false, zero_fill);
    record("heap_allocate(" + std::to_string(bytes) + ", " +
           (zero_fill ? "HEAP_ZERO_MEMORY" : "0") + ") -> " + block_name(block));
    return block;
}

void platform_heap_free(void* block) {
    const std::string name = block_name(block);
    // A block obtained as pages is refused here as well, so mixing up the two release calls shows
    // in the log.
    if (!release_block(block, false) && block != nullptr) {
        record("heap_free(" + name + ") (not a live heap block)");
        return;
    }
    record("heap_free(" + name + ")");
}

// ---- staging inputs -----------------------------------------------------

// How the path calls answer: when the path fits with its terminator it is
// copied and its length returned; else the capacity it needs, terminator
// included.
static uint32_t answer_path(const std::u16string& path, char16_t* buffer, uint32_t capacity) {
    // A path of 5 units given a capacity of 5 answers 6 and leaves the buffer alone; given 6 it is
    // copied and answers 5. A result below the capacity therefore means success.
    if (path.size() + 1 > capacity) return static_cast<uint32_t>(path.size() + 1);
    std::copy(path.begin(), path.end(), buffer);
    buffer[path.size()] = 0;
    return static_cast<uint32_t>(path.size());
}

uint32_t platform_temp_path(char16_t* buffer, uint32_t capacity) {
    uint32_t result = 0;
    if (!scripted_failure("temp_path")) {
        // A scripted result replaces the whole answer, so the buffer keeps what it held.
        result = current().temp_path_result ? *current().temp_path_result
                                            : answer_path(current().temp_path, buffer, capacity);
    }
    record("temp_path(" + std::to_string(capacity) + ") -> " + std::to_string(result));
    return result;
}

uint32_t platform_temp_path2(PlatformFunction get_temp_path2, char16_t* buffer, uint32_t capacity) {
    uint32_t result = 0;
    // The address must be the one platform_function_address gave out, and the script must still
    // supply a path. Anything else is logged as unknown and answers 0.
    const bool known = get_temp_path2 == TEMP_PATH2_ADDRESS && current().temp_path2.has_value();
    if (!scripted_failure("temp_path2") && known) {
        result = answer_path(*current().temp_path2, buffer, capacity);
    }
    record("temp_path2(" + std::string(known ? "GetTempPath2W" : "unknown " + hex(get_temp_path2)) +
           ", " + std::to_string(capacity) + ") -> " + std::to_string(result));
    return result;
}

// The counter does not advance between calls. Like the process id and tick count below, it stays
// as the script has it, so values derived from it can be predicted.
uint64_t platform_performance_counter() {
    record("performance_counter() -> " + std::to_string(current().performance_counter));
    return current().performance_counter;
}

uint32_t platform_process_id() {
    record("process_id() -> " + std::to_string(current().process_id));
    return current().process_id;
}

uint64_t platform_tick_count() {
    record("tick_count() -> " + std::to_string(current().tick_count));
    return current().tick_count;
}

// ---- file system ----------------------------------------------------------

namespace {

// GetFullPathNameW's answer, worked out from the text as Windows does:
// absolute against the script's current directory (a path from the root takes its drive), "/" read
// as "\", empty and "." names dropped, ".." taking away the name before it (never the drive or
// share), the last name's trailing dots and spaces dropped.
std::u16string full_path_of(const std::u16string& path) {
    // With the current directory "C:\w", the path "..\x\.\y." is first read as "\w\..\x\.\y."; "w"
    // is taken away again, "." is dropped and the last dot is trimmed, which gives "C:\x\y".
    std::u16string text = path;
    std::replace(text.begin(), text.end(), u'/', u'\\');
    const std::u16string& working = current().current_directory;
    std::u16string root;
    if (starts_with(text, u"\\\\")) {  // \\server\share
        const size_t server_end = text.find(u'\\', 2);
        const size_t share_end =
            server_end == std::u16string::npos ? server_end : text.find(u'\\', server_end + 1);
        // The server and share names form the root and are split off here, so no ".." can remove
        // them: "\\srv\sh\..\b" gives "\\srv\sh\b".
        root = text.substr(0, share_end);
        text = share_end == std::u16string::npos ? u"" : text.substr(share_end);
    } else if (text.size() >= 2 && text[1] == u':') {
        root = text.substr(0, 2);
        // What follows the drive is read from its root, so "C:a" comes out as "C:\a".
        text = text.substr(2);
    } else {
        // Takes the first two units as the drive, so the script's current directory has to begin
        // with one, such as "C:".
        root = working.substr(0, 2);
        if (!starts_with(text, u"\\")) text = working.substr(2) + u"\\" + text;
    }
    const bool ends_in_separator = !text.empty() && text.back() == u'\\';
    std::vector<std::u16string> names;
    size_t start = 0;
    // The comparison includes the end so that empty text still makes one pass; that empty name is
    // then ignored.
    while (start <= text.size()) {
        size_t end = text.find(u'\\', start);
        if (end == std::u16string::npos) end = text.size();
        const std::u16string name = text.substr(start, end - start);
        if (name == u"..") {
            // At the root there is nothing left to take away, and a further ".." has no effect.
            if (!names.empty()) names.pop_back();
        } else if (!name.empty() && name != u".") {
            names.push_back(name);
        }
        start = end + 1;
    }
    // Trimming applies to a last name with no separator behind it: "C:\a\b. " gives "C:\a\b", but
    // the name in "C:\a\b.\" keeps its dot.
    if (!ends_in_separator && !names.empty()) {
        std::u16string& last = names.back();
        while (!last.empty() && (last.back() == u'.' || last.back() == u' ')) last.pop_back();
        // A last name made up of nothing but dots and spaces, such as "...", is gone after
        // trimming and must not leave an empty name behind.
        if (last.empty()) names.pop_back();
    }
    std::u16string full = root;
    for (const std::u16string& name : names) full += u"\\" + name;
    // A bare root needs its separator, as in "C:\", and a separator at the end of the input is
    // kept.
    if (names.empty() || ends_in_separator) full += u"\\";
    return full;
}

bool create_directory_node(const std::u16string& raw,
                           const std::vector<uint8_t>& security_descriptor = {}) {
    const std::u16string path = resolve_parents(raw);
    if (path.empty()) return fail_with(PLATFORM_ERROR_PATH_NOT_FOUND);
    // The last component is not followed, so a file or a link holds the name too, even a dangling
    // link.
    if (is_drive(path) || node_at(path) != nullptr) return fail_with(PLATFORM_ERROR_ALREADY_EXISTS);
    // Only one level is made per call; a missing parent is an error and is not created along the
    // way.
    if (!is_directory_path(parent_of(path))) return fail_with(PLATFORM_ERROR_PATH_NOT_FOUND);
    add_directory(path);
    // Kept for security_descriptor_of. A plain create passes none, which leaves it empty.
    state().nodes[path].security_descriptor = security_descriptor;
    return true;
}

// Reads little-endian values byte by byte, so the position need not be aligned: 34 12 gives
// 0x1234.
uint32_t read16(const uint8_t* bytes) { return bytes[0] | uint32_t{bytes[1]} << 8; }
uint32_t read32(const uint8_t* bytes) { return read16(bytes) | read16(bytes + 2) << 16; }

// The length of a self-relative SECURITY_DESCRIPTOR: the furthest end of
// the parts its header points at (a SID is 8 bytes plus 4 per
// sub-authority, an ACL's header gives its size). As the system reads it,
// from the bytes alone.
size_t self_relative_length(const uint8_t* descriptor) {
    // The fixed header takes 20 bytes, so that is the least length even if all four parts are
    // absent. The bytes must hold a complete descriptor, because its offsets are followed without
    // a bound.
    size_t end = 20;
    const uint32_t owner = read32(descriptor + 4);
    const uint32_t group = read32(descriptor + 8);
    const uint32_t sacl = read32(descriptor + 12);
    const uint32_t dacl = read32(descriptor + 16);
    for (const uint32_t sid : {owner, group}) {
        // Offset 0 means the part is absent. A SID at offset 20 with two sub-authorities ends at
        // 20 + 8 + 8 = 36.
        if (sid != 0) end = std::max<size_t>(end, sid + 8 + 4 * size_t{descriptor[sid + 1]});
    }
    for (const uint32_t acl : {sacl, dacl}) {
        // The second 16-bit field of an ACL's header is its size in bytes, entries included.
        if (acl != 0) end = std::max<size_t>(end, acl + read16(descriptor + acl + 2));
    }
    return end;
}

bool remove_directory_node(const std::u16string& raw) {
    const std::u16string path = resolve_parents(raw);
    const Node* node = node_at(path);
    if (node == nullptr) return fail_with(PLATFORM_ERROR_FILE_NOT_FOUND);
    if (node->kind == NodeKind::file) return fail_with(PLATFORM_ERROR_DIRECTORY);
    if (node->kind == NodeKind::directory) {
        // A read-only directory is refused even when it is empty, so its attribute has to be
        // cleared first.
        if ((node->attributes & PLATFORM_ATTRIBUTE_READONLY) != 0)
            return fail_with(PLATFORM_ERROR_ACCESS_DENIED);
        // Without this check the children would stay in the map under a parent that no longer
        // exists.
        if (has_children(path)) return fail_with(PLATFORM_ERROR_DIR_NOT_EMPTY);
    }
    state().nodes.erase(path);  // a link goes alone; its target stays
    return true;
}

bool delete_file_node(const std::u16string& raw) {
    const std::u16string path = resolve_parents(raw);
    const Node* node = node_at(path);
    if (node == nullptr) return fail_with(PLATFORM_ERROR_FILE_NOT_FOUND);
    if (node->kind == NodeKind::directory) return fail_with(PLATFORM_ERROR_ACCESS_DENIED);
    // A link marked as a directory link has to be removed with remove_directory, as on Windows.
    if (node->kind == NodeKind::link && node->directory_link)
        return fail_with(PLATFORM_ERROR_ACCESS_DENIED);
    // The caller has to clear the read-only bit through set_file_attributes before the deletion
    // can work.
    if ((node->attributes & PLATFORM_ATTRIBUTE_READONLY) != 0)
        return fail_with(PLATFORM_ERROR_ACCESS_DENIED);
    state().nodes.erase(path);
    return true;
}

PlatformHandle create_file_node(const std::u16string& raw) {
    // Here the last component is followed: creating a file at a link's path creates or replaces
    // the file the link points to.
    const std::u16string path = resolve_all(raw);
    if (!is_directory_path(parent_of(path))) {
        fail_with(PLATFORM_ERROR_PATH_NOT_FOUND);
        return PLATFORM_INVALID_HANDLE;
    }
    Node* node = node_at(path);
    if (node != nullptr &&
        (node->kind != NodeKind::file || (node->attributes & PLATFORM_ATTRIBUTE_READONLY) != 0)) {
        fail_with(PLATFORM_ERROR_ACCESS_DENIED);
        return PLATFORM_INVALID_HANDLE;
    }
    // The whole node is replaced, so nothing of an older file's contents remains.
    add_file(path);
    const PlatformHandle handle = new_handle(HandleKind::file, next_label("file"));
    // The handle keeps the resolved path, not a pointer to the node, because the node may be
    // deleted while the handle is open.
    state().handles[handle].path = path;
    return handle;
}

// Like SetFileAttributesW, which opens what a link points to: the
// attributes of a link's target change, never the link's own.
bool set_attributes_node(const std::u16string& raw, uint32_t attributes) {
    // After NORMAL the stored bits are 0, which node_attributes turns back into NORMAL for a file.
    Node* node = node_at(resolve_all(raw));
    if (node == nullptr) return fail_with(PLATFORM_ERROR_FILE_NOT_FOUND);
    // The kind bits are the node's own; NORMAL means "nothing else".
    node->attributes = attributes & ~(PLATFORM_ATTRIBUTE_DIRECTORY | PLATFORM_ATTRIBUTE_NORMAL |
                                      PLATFORM_ATTRIBUTE_REPARSE_POINT);
    return true;
}

// Opens an enumeration of "<directory>\*": ".", "..", then the children in
// name order, as they stand now.
PlatformHandle find_first_node(const std::u16string& pattern, PlatformFindData* entry) {
    const std::u16string normalized = normalize(pattern);
    // Only a pattern that ends in "\*" is supported; asking for single names or extensions fails
    // with "file not found".
    if (normalized.size() < 2 || normalized.compare(normalized.size() - 2, 2, u"\\*") != 0) {
        fail_with(PLATFORM_ERROR_FILE_NOT_FOUND);
        return PLATFORM_INVALID_HANDLE;
    }
    // "C:\*" leaves the drive "C:". A link to a directory is followed, so the listing shows the
    // target's children.
    const std::u16string directory = resolve_all(normalized.substr(0, normalized.size() - 2));
    if (!is_directory_path(directory)) {
        // Something that exists but is not a directory gets another error than a path that is not
        // there.
        fail_with(node_at(directory) != nullptr ? PLATFORM_ERROR_DIRECTORY
                                                : PLATFORM_ERROR_PATH_NOT_FOUND);
        return PLATFORM_INVALID_HANDLE;
    }
    const PlatformHandle handle = new_handle(HandleKind::find, next_label("find"));
    // The entries are copied now, so the code under test may delete files while it goes through
    // them without upsetting the enumeration.
    HandleEntry& find = state().handles[handle];
    find.entries.push_back(find_data(u".", PLATFORM_ATTRIBUTE_DIRECTORY));
    find.entries.push_back(find_data(u"..", PLATFORM_ATTRIBUTE_DIRECTORY));
    for (const std::u16string& name : children_of(directory)) {
        // The lookup cannot give null, since children_of has just read this name from the same
        // tree.
        find.entries.push_back(
            find_data(name, node_attributes(*node_at(directory + u'\\' + name))));
    }
    *entry = find.entries[0];
    // Entry 0 is handed out by this call, so find_next goes on with "..".
    find.next_entry = 1;
    return handle;
}

}  // namespace

bool platform_create_directory(const char16_t* path) {
    // A scripted failure ends the expression before the tree is touched, so a failed call leaves
    // no directory behind.
    const bool created = !scripted_failure("create_directory") && create_directory_node(path);
    record("create_directory(" + quoted(path) + ") -> " + flag(created));
    return created;
}

bool platform_create_protected_directory(const char16_t* path, const uint8_t* security_descriptor) {
    // The length is worked out from the descriptor itself, as the caller passes only a pointer,
    // and the bytes are copied because the caller's buffer may not last.
    const std::vector<uint8_t> descriptor(
        security_descriptor, security_descriptor + self_relative_length(security_descriptor));
    // Uses the same outcome queue as the plain call, so a failure planned for create_directory can
    // hit either of them.
    const bool created =
        !scripted_failure("create_directory") && create_directory_node(path, descriptor);
    record("create_directory(" + quoted(path) + ", security descriptor of " +
           std::to_string(descriptor.size()) + " bytes) -> " + flag(created));
    return created;
}

// Reading does not clear the error, and a call that succeeds leaves it alone, so the value means
// something only right after a failure. The read itself is logged as well.
uint32_t platform_last_error() {
    record("last_error() -> " + std::to_string(state().last_error));
    return state().last_error;
}

bool platform_remove_directory(const char16_t* path) {
    const bool removed = !scripted_failure("remove_directory") && remove_directory_node(path);
    record("remove_directory(" + quoted(path) + ") -> " + flag(removed));
    return removed;
}

PlatformHandle platform_create_file(const char16_t* path) {
    const PlatformHandle handle =
        scripted_failure("create_file") ? PLATFORM_INVALID_HANDLE : create_file_node(path);
    record("create_file(" + quoted(path) + ") -> " + handle_name(handle));
    return handle;
}

bool platform_write_file(PlatformHandle file, const uint8_t* data, uint32_t count,
                         uint32_t* written) {
    *written = 0;
    // Counted before the outcome is known, so writes that are scripted to fail take a number too.
    const int call = ++state().write_calls;
    HandleEntry* entry = handle_entry(file, HandleKind::file);
    bool success = false;
    if (!scripted_failure("write_file")) {
        if (entry == nullptr) {
            fail_with(PLATFORM_ERROR_INVALID_HANDLE);
        } else {
            auto shortened = current().short_writes.find(call);
            // With short_writes {2: 10}, the second call stores 10 of 100 bytes and still returns
            // true. Only *written tells the caller that something is missing.
            const uint32_t stored = shortened == current().short_writes.end()
                                        ? count
                                        : std::min(count, shortened->second);
            // The node is looked up afresh on each write. If the file has been deleted in the
            // meantime, the bytes are dropped but the write still counts as done.
            Node* node = node_at(entry->path);
            if (node != nullptr && node->kind == NodeKind::file) {
                // There is no file position: data goes to the end, which fits files that are
                // truncated when opened and then written in order.
                node->contents.append(reinterpret_cast<const char*>(data), stored);
            }
            *written = stored;
            success = true;
        }
    }
    record("write_file(" + handle_name(file) + ", " + std::to_string(count) + ") -> " +
           flag(success) + ", " + std::to_string(*written) + " written");
    return success;
}

void platform_close_handle(PlatformHandle handle) {
    auto found = state().handles.find(handle);
    const bool closable = found != state().handles.end() && found->second.open &&
                          found->second.kind != HandleKind::find &&
                          found->second.kind != HandleKind::found_resource &&
                          found->second.kind != HandleKind::loaded_resource &&
                          found->second.kind != HandleKind::module;
    // A second close, a find handle or an unknown value changes nothing but is marked in the log,
    // where a test can see it.
    if (!closable) {
        record("close_handle(" + handle_name(handle) + ") (not an open handle)");
        return;
    }
    found->second.open = false;
    record("close_handle(" + found->second.label + ")");
}

bool platform_delete_file(const char16_t* path) {
    const bool deleted = !scripted_failure("delete_file") && delete_file_node(path);
    record("delete_file(" + quoted(path) + ") -> " + flag(deleted));
    return deleted;
}

uint32_t platform_file_attributes(const char16_t* path) {
    uint32_t attributes = PLATFORM_INVALID_ATTRIBUTES;
    if (!scripted_failure("file_attributes")) {
        attributes = attributes_of(path);
        if (attributes == PLATFORM_INVALID_ATTRIBUTES) {
            // As on Windows, the error tells whether just the last name is missing or already the
            // directory that should hold it.
            fail_with(is_directory_path(parent_of(resolve_parents(path)))
                          ? PLATFORM_ERROR_FILE_NOT_FOUND
                          : PLATFORM_ERROR_PATH_NOT_FOUND);
        }
    }
    record("file_attributes(" + quoted(path) + ") -> " +
           (attributes == PLATFORM_INVALID_ATTRIBUTES ? std::string("INVALID_FILE_ATTRIBUTES")
                                                      : hex(attributes)));
    return attributes;
}

bool platform_set_file_attributes(const char16_t* path, uint32_t attributes) {
    const bool set =
        !scripted_failure("set_file_attributes") && set_attributes_node(path, attributes);
    record("set_file_attributes(" + quoted(path) + ", " + hex(attributes) + ") -> " + flag(set));
    return set;
}

uint32_t platform_full_path(const char16_t* path, char16_t* buffer, uint32_t capacity) {
    uint32_t result = 0;
    if (!scripted_failure("full_path")) {
        // Works on the text alone and does not look at the tree, so links are not followed and a
        // path that does not exist still gets an answer.
        result = answer_path(full_path_of(path), buffer, capacity);
    }
    record("full_path(" + quoted(path) + ", " + std::to_string(capacity) + ") -> " +
           std::to_string(result));
    return result;
}

PlatformHandle platform_find_first(const char16_t* pattern, PlatformFindData* entry) {
    const PlatformHandle handle =
        scripted_failure("find_first") ? PLATFORM_INVALID_HANDLE : find_first_node(pattern, entry);
    record("find_first(" + quoted(pattern) + ") -> " + handle_name(handle) +
           (handle == PLATFORM_INVALID_HANDLE ? "" : " " + describe_entry(*entry)));
    return handle;
}

bool platform_find_next(PlatformHandle find, PlatformFindData* entry) {
    HandleEntry* enumeration = handle_entry(find, HandleKind::find);
    bool found = false;
    if (!scripted_failure("find_next")) {
        if (enumeration == nullptr) {
            fail_with(PLATFORM_ERROR_INVALID_HANDLE);
        } else if (enumeration->next_entry >= enumeration->entries.size()) {
            // The end of the list has its own error code, which separates it from a scripted
            // failure or a bad handle. The caller's record is left as it was.
            fail_with(PLATFORM_ERROR_NO_MORE_FILES);
        } else {
            *entry = enumeration->entries[enumeration->next_entry++];
            found = true;
        }
    }
    record("find_next(" + handle_name(find) + ") -> " +
           (found ? "true " + describe_entry(*entry) : std::string("false")));
    return found;
}

void platform_find_close(PlatformHandle find) {
    HandleEntry* enumeration = handle_entry(find, HandleKind::find);
    if (enumeration == nullptr) {
        record("find_close(" + handle_name(find) + ") (not an open enumeration)");
        return;
    }
    // The handle is marked closed but kept, so a later find_next or second close fails and can
    // still be named.
    enumeration->open = false;
    record("find_close(" + enumeration->label + ")");
}

// ---- installer process ----------------------------------------------------

bool platform_create_process(const char16_t* application, char16_t* command_line,
                             const char16_t* current_directory, PlatformProcess* process) {
    bool created = false;
    if (!scripted_failure("create_process")) {
        // The program must be a file in the tree, reached through links if need be, so code that
        // starts something it did not write fails here.
        const Node* program = node_at(resolve_all(application));
        if (program == nullptr || program->kind != NodeKind::file) {
            fail_with(PLATFORM_ERROR_FILE_NOT_FOUND);
        } else if (!is_directory_path(resolve_parents(current_directory))) {
            fail_with(PLATFORM_ERROR_DIRECTORY);
        } else {
            // Two handles are given out and both count in open_handles() until the caller has
            // closed each of them.
            process->process = new_handle(HandleKind::process, next_label("process"));
            process->thread = new_handle(HandleKind::thread, next_label("thread"));
            created = true;
        }
    }
    std::string text = "create_process(" + quoted(application) + ", " + quoted(command_line) +
                       ", " + quoted(current_directory) + ") -> " + flag(created);
    // The handles are set on success alone, so after a failure there is nothing valid to print.
    if (created) text += ", " + handle_name(process->process) + ", " + handle_name(process->thread);
    record(text);
    return created;
}

// Returns at once; the time appears only in the log, so retries with pauses cost a test nothing.
void platform_sleep(uint32_t milliseconds) {
    record("sleep(" + std::to_string(milliseconds) + ")");
}

// Does not block, because the child has no life of its own. That the code waited before asking for
// the exit code can be seen only from the order of the log.
void platform_wait_process(PlatformHandle process) {
    record("wait_process(" + handle_name(process) + ")");
}

bool platform_process_exit_code(PlatformHandle process, uint32_t* exit_code) {
    bool answered = false;
    if (!scripted_failure("process_exit_code")) {
        // A thread handle or a closed process handle is refused. Otherwise the answer is the
        // script's child_exit_code, whether or not the caller waited.
        if (handle_entry(process, HandleKind::process) == nullptr) {
            fail_with(PLATFORM_ERROR_INVALID_HANDLE);
        } else {
            *exit_code = current().child_exit_code;
            answered = true;
        }
    }
    record("process_exit_code(" + handle_name(process) + ") -> " + flag(answered) +
           (answered ? ", " + std::to_string(*exit_code) : std::string()));
    return answered;
}

// ---- text -------------------------------------------------------------------

int32_t platform_utf8_to_wide(const uint8_t* bytes, int32_t length, char16_t* output,
                              int32_t capacity) {
    int32_t units = 0;
    if (!scripted_failure("utf8_to_wide")) {
        // Both values are signed; a negative one cast to size_t would become huge, so such calls
        // skip the conversion and end as failures.
        if (length > 0 && capacity > 0) {
            units = utf8_to_utf16_strict(bytes, static_cast<size_t>(length), output,
                                         static_cast<size_t>(capacity));
        }
        // Ill-formed bytes, empty input and lack of room all leave this same error, so the code
        // does not say which one it was.
        if (units == 0) state().last_error = PLATFORM_ERROR_NO_UNICODE_TRANSLATION;
    }
    // A negative length is logged with no bytes, and the number that follows still shows the value
    // that was passed.
    record("utf8_to_wide(" + quoted_bytes(bytes, length < 0 ? 0 : length) + ", " +
           std::to_string(length) + ", " + std::to_string(capacity) + ") -> " +
           std::to_string(units));
    return units;
}
