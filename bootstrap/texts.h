// Every text the setup shows its user or hands to the installer. The
// shipped code and its tests read them from here, so a message cannot
// drift between the program and what its tests expect.
#pragma once

// Title of every error box.
constexpr char16_t ERROR_BOX_TITLE[] = u"Quillmarsh Setup";

// One sentence per failure, in the order the run can meet them.
constexpr char16_t MESSAGE_NO_MODULE_PATH[] = u"Could not resolve installer executable path.";
constexpr char16_t MESSAGE_PAYLOAD_MISSING[] =
    u"Installer payload missing (build via windows/release).";
constexpr char16_t MESSAGE_PAYLOAD_NOT_LOADED[] = u"Could not load embedded installer payload.";
constexpr char16_t MESSAGE_PAYLOAD_CORRUPTED[] = u"Corrupted installer payload.";
constexpr char16_t MESSAGE_DECODE_OUT_OF_MEMORY[] = u"Out of memory while extracting installer.";
constexpr char16_t MESSAGE_DECODE_FAILED[] = u"Failed to decompress installer payload.";
constexpr char16_t MESSAGE_NO_TEMP_DIR[] = u"Could not locate temporary directory.";
constexpr char16_t MESSAGE_STAGING_FAILED[] = u"Could not create temporary staging directory.";
constexpr char16_t MESSAGE_EXTRACT_FAILED[] = u"Failed to extract installer files.";
constexpr char16_t MESSAGE_LAUNCH_OUT_OF_MEMORY[] = u"Out of memory launching installer.";
constexpr char16_t MESSAGE_COMMAND_LINE_TOO_LONG[] = u"Installer command line is too long.";
constexpr char16_t MESSAGE_LAUNCH_FAILED[] = u"Could not launch Quillmarsh installer.";

// Where the installer sits in the extracted tree: in this sub-directory, or
// else at the top. Each begins with its separator.
constexpr char16_t INSTALLER_SUBDIRECTORY[] = u"\\Quillmarsh";
constexpr char16_t INSTALLER_NAME[] = u"\\Quillmarsh.exe";

// The pieces of the installer's command line between the quoted paths. The
// spaces at their ends are the separators.
constexpr char16_t SETUP_OPTIONS[] = u" --setup --from-bootstrap --setup-exe ";
constexpr char16_t PAYLOAD_OPTION[] = u" --payload-dir ";
constexpr char16_t ARGUMENT_SEPARATOR[] = u" ";
