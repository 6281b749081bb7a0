# The stub's target name; its file name adds ".exe". The windows preset
# builds it under this name, the tools bundles ship it so, and the release
# tools look for it beside themselves so: the tools take it as a compile
# definition, the tests from their environment, and the scripts through
# scripts/stub-name.sh, which reads the line below as it stands.
set(QUILLMARSH_STUB_NAME Quillmarsh-Setup-stub)
