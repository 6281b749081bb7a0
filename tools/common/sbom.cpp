#include "tools/common/sbom.h"

#include <stdio.h>

#include <algorithm>
#include <map>

#include "archive/tar_reader.h"
#include "quillmarsh_version.h"
#include "tools/common/archive_report.h"
#include "tools/common/json_text.h"
#include "tools/common/setup_verify.h"
#include "tools/common/sha256.h"
#include "tools/common/version_info.h"

namespace {

constexpr char SETUP_NAME[] = "Quillmarsh Setup";
constexpr char BOOTSTRAPPER_NAME[] = "Quillmarsh Setup bootstrapper";
constexpr char SETUP_REF[] = "setup";
constexpr char BOOTSTRAPPER_REF[] = "bootstrapper";
// Where the bootstrapper looks for the installer, in this order; Windows
// matches names without regard to ASCII case.
const char* const INSTALLER_PATHS[] = {"quillmarsh/quillmarsh.exe", "quillmarsh.exe"};
// 9999-12-31T23:59:59Z, the last second the date-time form can write.
constexpr uint64_t LAST_WRITABLE_SECOND = 253402300799;

// A file of the payload, in archive order: its sanitized path ("/" between
// components) and its bytes inside the decoded archive.
struct PayloadFile {
    std::string path;
    const uint8_t* data;
    uint64_t size;
};

struct Payload {
    SetupVerification state;  // the setup, the stub and, once read, the archive
    std::vector<PayloadFile> files;
    uint64_t mtime = 0;  // the first entry's; 0 for an archive without entries
};

// The files of the decoded archive, walked as the bootstrapper would.
bool walk_payload(Payload* payload, std::string* error) {
    const std::vector<uint8_t>& archive = payload->state.archive;
    TarWalk walk;
    tar_walk_start(&walk, archive.data(), archive.size());
    TarEntry entry;
    TarStep step;
    bool first = true;
    while ((step = tar_walk_next(&walk, &entry)) == TAR_STEP_ENTRY) {
        // The walk has checked that the whole header lies in the archive. A
        // time that does not parse is left at 0, as the walk ignores it too.
        if (first) {
            parse_tar_number(archive.data() + entry.header_offset + TAR_MTIME_OFFSET,
                             TAR_NUMBER_WIDTH, &payload->mtime);
        }
        first = false;
        if (entry.typeflag == TAR_TYPE_DIRECTORY) continue;
        payload->files.push_back(
            {path_text(entry.path), archive.data() + entry.data_offset, entry.size});
    }
    if (step != TAR_STEP_END) {
        *error = "archive rejected: " + tar_refusal_reason(walk, entry);
        return false;
    }
    return true;
}

bool same_ascii_folded(const std::string& path, const char* lower) {
    size_t i = 0;
    for (; lower[i] != 0; ++i) {
        if (i >= path.size()) return false;
        const char c = path[i] >= 'A' && path[i] <= 'Z' ? static_cast<char>(path[i] + 32) : path[i];
        if (c != lower[i]) return false;
    }
    return i == path.size();
}

// The installer the bootstrapper would start, or null when there is none.
const PayloadFile* find_installer(const std::vector<PayloadFile>& files) {
    for (const char* candidate : INSTALLER_PATHS) {
        for (const PayloadFile& file : files) {
            if (same_ascii_folded(file.path, candidate)) return &file;
        }
    }
    return nullptr;
}

JsonValue sha256_hashes(const std::string& hex) {
    JsonValue hashes = json_array();
    JsonValue* hash = json_push(&hashes, json_object());
    json_add(hash, "alg", json_string("SHA-256"));
    json_add(hash, "content", json_string(hex));
    return hashes;
}

// A component: type, reference, name, and the version when there is one.
JsonValue component(const char* type, const std::string& ref, const std::string& name,
                    const std::string& version) {
    JsonValue value = json_object();
    json_add(&value, "type", json_string(type));
    json_add(&value, "bom-ref", json_string(ref));
    json_add(&value, "name", json_string(name));
    if (!version.empty()) json_add(&value, "version", json_string(version));
    return value;
}

// A component's only property: its name and value.
void add_property(JsonValue* component, const char* name, const std::string& value) {
    JsonValue* properties = json_add(component, "properties", json_array());
    JsonValue* property = json_push(properties, json_object());
    json_add(property, "name", json_string(name));
    json_add(property, "value", json_string(value));
}

// A file of the payload; a Windows image also names its product, company
// and file version from its version block.
JsonValue file_component(const PayloadFile& file, const std::string& ref) {
    VersionStrings strings;
    const bool image = image_version_strings(file.data, file.size, &strings);
    JsonValue value = component("file", ref, file.path, image ? strings.file_version : "");
    if (image && !strings.company_name.empty()) {
        json_add(&value, "publisher", json_string(strings.company_name));
    }
    json_add(&value, "hashes", sha256_hashes(sha256_hex(file.data, file.size)));
    if (image && !strings.product_name.empty()) {
        add_property(&value, "quillmarsh:product-name", strings.product_name);
    }
    return value;
}

// References of the payload's files: "file:" and the path, and for a path
// that an archive holds more than once (the later one wins on disk), "#2",
// "#3" and so on after it.
std::vector<std::string> file_refs(const std::vector<PayloadFile>& files) {
    std::map<std::string, uint64_t> seen;
    std::vector<std::string> refs;
    for (const PayloadFile& file : files) {
        const uint64_t count = ++seen[file.path];
        refs.push_back("file:" + file.path + (count > 1 ? "#" + std::to_string(count) : ""));
    }
    return refs;
}

JsonValue metadata(const std::string& timestamp, const std::string& setup_hash,
                   const std::string& product_version) {
    JsonValue value = json_object();
    json_add(&value, "timestamp", json_string(timestamp));
    JsonValue* tools = json_add(&value, "tools", json_object());
    JsonValue* components = json_add(tools, "components", json_array());
    json_push(components,
              component("application", "tool", SBOM_TOOL_NAME, QUILLMARSH_VERSION_TEXT));
    JsonValue* setup = json_add(&value, "component",
                                component("application", SETUP_REF, SETUP_NAME, product_version));
    json_add(setup, "hashes", sha256_hashes(setup_hash));
    return value;
}

// The setup depends on the bootstrapper and on every file; those depend on
// nothing, which the format wants said with an empty list.
JsonValue dependencies(const std::vector<std::string>& refs) {
    JsonValue value = json_array();
    JsonValue* setup = json_push(&value, json_object());
    json_add(setup, "ref", json_string(SETUP_REF));
    JsonValue* needs = json_add(setup, "dependsOn", json_array());
    json_push(needs, json_string(BOOTSTRAPPER_REF));
    for (const std::string& ref : refs) json_push(needs, json_string(ref));
    std::vector<std::string> leaves = {BOOTSTRAPPER_REF};
    leaves.insert(leaves.end(), refs.begin(), refs.end());
    for (const std::string& ref : leaves) {
        JsonValue* leaf = json_push(&value, json_object());
        json_add(leaf, "ref", json_string(ref));
        json_add(leaf, "dependsOn", json_array());
    }
    return value;
}

std::string version_of(const uint8_t* image, uint64_t size) {
    VersionStrings strings;
    return image_version_strings(image, size, &strings) ? stated_version(strings) : "";
}

JsonValue bill_of_materials(const std::vector<uint8_t>& setup, const std::vector<uint8_t>& stub,
                            const Payload& payload, const std::string& timestamp) {
    const std::string setup_hash = sha256_hex(setup);
    const PayloadFile* installer = find_installer(payload.files);
    JsonValue bom = json_object();
    json_add(&bom, "bomFormat", json_string("CycloneDX"));
    json_add(&bom, "specVersion", json_string("1.6"));
    json_add(&bom, "serialNumber", json_string(sbom_serial_number(setup_hash)));
    json_add(&bom, "version", json_number(1));
    json_add(&bom, "metadata",
             metadata(timestamp, setup_hash,
                      installer != nullptr ? version_of(installer->data, installer->size) : ""));
    JsonValue* components = json_add(&bom, "components", json_array());
    JsonValue* bootstrapper =
        json_push(components, component("application", BOOTSTRAPPER_REF, BOOTSTRAPPER_NAME,
                                        version_of(stub.data(), stub.size())));
    json_add(bootstrapper, "hashes", sha256_hashes(sha256_hex(stub)));
    // The stub file's hash names it only as a file; the digest, which the
    // setup gives as well, names it inside this setup and any other made
    // from it. A stub that made the setup has one: the writer took both.
    const BootstrapperId& carried = payload.state.setup_bootstrapper;
    if (carried.known) add_property(bootstrapper, BOOTSTRAPPER_DIGEST_PROPERTY, carried.sha256);
    const std::vector<std::string> refs = file_refs(payload.files);
    for (size_t i = 0; i < payload.files.size(); ++i) {
        json_push(components, file_component(payload.files[i], refs[i]));
    }
    json_add(&bom, "dependencies", dependencies(refs));
    return bom;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The first line (counted from 1) where two different documents part, with
// both texts quoted as JSON strings so that any byte shows.
std::string first_difference(const std::string& expected, const std::string& given) {
    const std::vector<std::string> want = lines_of(expected);
    const std::vector<std::string> have = lines_of(given);
    size_t i = 0;
    while (i < want.size() && i < have.size() && want[i] == have[i]) ++i;
    if (i == want.size() && i == have.size()) return "the documents end differently";
    return "line " + std::to_string(i + 1) + ": the document has " +
           (i < have.size() ? json_quote(have[i]) : "nothing") + ", this setup gives " +
           (i < want.size() ? json_quote(want[i]) : "nothing");
}

}  // namespace

SbomVerdict write_sbom(const std::vector<uint8_t>& setup, const std::vector<uint8_t>& stub,
                       std::string* document, std::string* error) {
    Payload payload;
    SetupVerification& state = payload.state;
    state.setup = setup;
    state.stub = stub;
    // The verification's own steps find and decode the payload and check
    // the stub, so that verify and the bill of materials cannot disagree on
    // either.
    check_payload(&state);
    if (state.payload.verdict != StepVerdict::STEP_MATCHED) {
        *error = state.payload.text;
        return SbomVerdict::SBOM_SETUP_REFUSED;
    }
    check_stub(&state);
    if (state.stub_comparison == StubComparison::STUB_OTHER) {
        *error = bootstrappers_text(state);
        return SbomVerdict::SBOM_STUB_DIFFERS;
    }
    // A signature that does not parse stops the step before the stub is
    // compared.
    if (state.stub_match.verdict != StepVerdict::STEP_MATCHED) {
        *error = state.stub_match.text;
        return SbomVerdict::SBOM_SETUP_REFUSED;
    }
    if (!walk_payload(&payload, error)) return SbomVerdict::SBOM_SETUP_REFUSED;
    std::string timestamp;
    if (!sbom_timestamp(payload.mtime, &timestamp)) {
        *error =
            "the archive's file time " + std::to_string(payload.mtime) + " lies past the year 9999";
        return SbomVerdict::SBOM_SETUP_REFUSED;
    }
    *document = json_document(bill_of_materials(setup, stub, payload, timestamp));
    return SbomVerdict::SBOM_MADE;
}

bool make_sbom(const std::vector<uint8_t>& setup, const std::vector<uint8_t>& stub,
               std::string* document, std::string* error) {
    const SbomVerdict verdict = write_sbom(setup, stub, document, error);
    if (verdict == SbomVerdict::SBOM_STUB_DIFFERS) {
        *error = std::string(STUB_DIFFERS) + ": " + *error;
    }
    return verdict == SbomVerdict::SBOM_MADE;
}

bool sbom_matches(const std::vector<uint8_t>& setup, const std::vector<uint8_t>& stub,
                  const std::string& document, std::string* why) {
    std::string expected;
    if (!make_sbom(setup, stub, &expected, why)) return false;
    if (expected == document) return true;
    *why = "the bill of materials does not describe this setup: " +
           first_difference(expected, document);
    return false;
}

std::string sbom_serial_number(const std::string& sha256) {
    // 32 digits in groups of 8-4-4-4-12. The version (8: a value made by a
    // method of one's own, here a digest) goes in the first digit of the
    // third group, the variant (binary 10) in the top bits of the fourth.
    std::string digits = sha256.substr(0, 32);
    digits[12] = '8';
    static const char HEX[] = "0123456789abcdef";
    const int nibble = digits[16] <= '9' ? digits[16] - '0' : digits[16] - 'a' + 10;
    digits[16] = HEX[0x8 | (nibble & 0x3)];
    return "urn:uuid:" + digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" +
           digits.substr(12, 4) + "-" + digits.substr(16, 4) + "-" + digits.substr(20, 12);
}

bool sbom_timestamp(uint64_t seconds, std::string* text) {
    if (seconds > LAST_WRITABLE_SECOND) return false;
    uint64_t days = seconds / 86400;
    const uint64_t in_day = seconds % 86400;
    uint64_t year = 1970;
    const auto leap = [](uint64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    while (days >= (leap(year) ? 366u : 365u)) days -= leap(year++) ? 366 : 365;
    const uint64_t month_days[12] = {31, leap(year) ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30,
                                     31};
    uint64_t month = 0;
    while (days >= month_days[month]) days -= month_days[month++];
    char out[64];
    snprintf(out, sizeof out, "%04llu-%02llu-%02lluT%02llu:%02llu:%02lluZ",
             static_cast<unsigned long long>(year), static_cast<unsigned long long>(month + 1),
             static_cast<unsigned long long>(days + 1),
             static_cast<unsigned long long>(in_day / 3600),
             static_cast<unsigned long long>(in_day / 60 % 60),
             static_cast<unsigned long long>(in_day % 60));
    *text = out;
    return true;
}
