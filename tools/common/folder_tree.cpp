#include "tools/common/folder_tree.h"

#include "archive/entry_path.h"
#include "archive/tar_reader.h"

namespace {

// Judged before the system is asked: on Windows a path to "docs/con.txt"
// opens the console device, "aux" a serial port, "a." the file "a" and
// "a:b" a stream of "a". The installer's own check of one component tells
// those names apart on every host.
bool examinable(const std::string& name) {
    char16_t sanitized[TAR_RELATIVE_PATH_CAPACITY];
    return check_entry_path(reinterpret_cast<const uint8_t*>(name.data()), name.size(), sanitized,
                            TAR_RELATIVE_PATH_CAPACITY) == PATH_ACCEPTED;
}

bool list_below(const std::string& root, const std::string& relative_dir,
                std::vector<TreeEntry>* entries, std::string* error) {
    const std::string path = relative_dir.empty() ? root : root + "/" + relative_dir;
    std::vector<std::string> names;
    if (!host_list_directory(path, &names, error)) return false;
    for (const std::string& name : names) {
        const std::string relative = relative_dir.empty() ? name : relative_dir + "/" + name;
        if (!examinable(name)) {
            entries->push_back({relative, HostFileKind::OTHER, 0, 1, false});
            continue;
        }
        HostFileInfo info;
        if (!host_file_info(root + "/" + relative, &info, error)) return false;
        entries->push_back({relative, info.kind, info.size, info.link_count, true});
        if (info.kind == HostFileKind::DIRECTORY && !list_below(root, relative, entries, error)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool list_tree(const std::string& root, std::vector<TreeEntry>* entries, std::string* error) {
    entries->clear();
    return list_below(root, "", entries, error);
}

std::string tree_name(const std::string& relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

std::string tree_parent(const std::string& relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}
