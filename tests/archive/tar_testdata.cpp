/*
 * Collects what the tar tests compare against, running outside tools through popen. expected_rows
 * writes a Python script into a scratch directory, runs it over the expected JSON files and parses
 * the tab-separated lines it prints; their order matters, since an "F" line selects the row that
 * the following "P" and "C" lines fill. archive_bytes reads plain files through the test data
 * project and sends .xz and .bz2 files through xz or bzip2. Both tool paths share command_output,
 * which gives an empty string when the command cannot be started.
 */
#include "tests/archive/tar_testdata.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace tar_test {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, separator)) fields.push_back(field);
    // std::getline gives no last field for a line that ends in the separator, so it is added here.
    // "P\ta.txt\t", an empty file, then splits into three fields and still passes the size check
    // in expected_rows.
    if (!line.empty() && line.back() == separator) fields.emplace_back();
    return fields;
}

std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Read by Python's json module and handed over as lines: "F <file>",
// "P <path> <value>" for the tree, "C <call>" for the calls.
const char EXPECTED_ROWS[] = R"PY(
import json, sys
root = sys.argv[1]
out = sys.stdout.buffer
def line(*fields):
    out.write(('\t'.join(fields) + '\n').encode('utf-8'))
def flag(value):
    return 'true' if value else 'false'
for name in sys.argv[2:]:
    with open(name, encoding='utf-8') as f:
        d = json.load(f)
    line('F', d['file'])
    tree = d['tree'] if d['verdict'] == 'ok' else d['partial_tree_before_failure']
    for path, value in sorted((tree or {}).items()):
        line('P', path, value)
    files = 0
    for op in d['ops']:
        path = '"' + root + '\\' + op[1] + '"'
        if op[0] in ('mkdir', 'create_dir'):
            line('C', 'create_directory(%s) -> %s' % (path, flag(op[2])))
        elif op[0] == 'write_file':
            files += 1
            handle = 'file#%d' % files
            line('C', 'create_file(%s) -> %s' % (path, handle))
            for chunk in op[3]:
                line('C', 'write_file(%s, %d) -> true, %d written' % (handle, chunk, chunk))
            line('C', 'close_handle(%s)' % handle)
        elif op[0] == 'create_file_failed':
            line('C', 'create_file(%s) -> INVALID_HANDLE_VALUE' % path)
        else:
            line('C', 'unknown operation ' + op[0])
)PY";

}  // namespace

std::vector<ManifestRow> manifest_tar_rows() { return testdata::project().inputs_under("tar/"); }

std::map<std::string, ExpectedRow> expected_rows(const std::string& root) {
    ScratchDir work;
    const fs::path script = work.path() / "expected_rows.py";
    write_file(script, EXPECTED_ROWS);
    std::string command = "python3 " + shell_quote(script) + " " + shell_quote(root);
    for (const ManifestRow& row : testdata::project().rows_under("tar/expected/")) {
        command += " " + shell_quote(testdata::project().checked_path(row.file));
    }
    const std::string text = command_output(command);
    std::map<std::string, ExpectedRow> rows;
    std::istringstream in(text);
    std::string line;
    // Points into the map; std::map keeps its elements in place, so later insertions do not move
    // the row being filled. Lines before the first "F" have no row and are skipped.
    ExpectedRow* current = nullptr;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = split(line, '\t');
        if (f.size() == 2 && f[0] == "F") current = &rows[f[1]];
        if (current == nullptr) continue;
        if (f.size() == 3 && f[0] == "P") current->tree[f[1]] = f[2];
        if (f.size() == 2 && f[0] == "C") current->calls.push_back(f[1]);
    }
    return rows;
}

std::string archive_bytes(const std::string& file) {
    const fs::path path = testdata::project().checked_path(file);
    // The length test keeps size() - 3 from wrapping round on a shorter name, which would make
    // compare throw.
    if (file.size() > 3 && file.compare(file.size() - 3, 3, ".xz") == 0) {
        return command_output("xz -dc " + shell_quote(path));
    }
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".bz2") == 0) {
        return command_output("bzip2 -dc " + shell_quote(path));
    }
    return testdata::project().read(file);
}

}  // namespace tar_test
