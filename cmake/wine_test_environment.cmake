# What the Python tests under Wine (tests/wine/wine_harness.py and the tests
# built on it) read from their environment, for the three builds that run
# them: the windows preset itself, the host preset's release tests and the
# windows-tools preset's bundle test.
include_guard(GLOBAL)

# The windows preset's build, whose stub, link-setup.sh and Wine helpers the
# host and tools builds use.
set(QUILLMARSH_WINDOWS_BUILD_DIR ${PROJECT_SOURCE_DIR}/build/windows CACHE PATH
    "Build of the windows preset: the stub, link-setup.sh and the Wine test helpers")
# The linux-tools preset's build: the release tools as the Linux bundle ships
# them, which the release and bundle tests run.
set(QUILLMARSH_LINUX_TOOLS_BUILD_DIR ${PROJECT_SOURCE_DIR}/build/linux-tools CACHE PATH
    "Build of the linux-tools preset: the release tools as the Linux bundle ships them")

# quillmarsh_wine_test_environment(<variable> WINDOWS_BUILD <dir> HOST_PACK <file>
#                                  [<NAME=VALUE>...])
# Sets <variable> to the list for a test's ENVIRONMENT property: the helpers
# and link-setup.sh of the Windows build, the quillmarsh-pack that packs the
# containers, a Wine prefix and a work directory of the calling directory's
# build, then the further NAME=VALUE given.
function(quillmarsh_wine_test_environment variable)
  cmake_parse_arguments(ARG "" "WINDOWS_BUILD;HOST_PACK" "" ${ARGN})
  set(helpers ${ARG_WINDOWS_BUILD}/tests/wine)
  set(${variable}
      # No __pycache__ beside the test scripts in the source tree.
      PYTHONDONTWRITEBYTECODE=1
      QUILLMARSH_LINK_SETUP=${ARG_WINDOWS_BUILD}/link-setup.sh
      QUILLMARSH_STUB=${ARG_WINDOWS_BUILD}/${QUILLMARSH_STUB_NAME}.exe
      QUILLMARSH_RUNNER=${helpers}/runner.exe
      QUILLMARSH_TEST_INSTALLER=${helpers}/test_installer.exe
      QUILLMARSH_BOX_HELPER=${helpers}/box_helper.exe
      QUILLMARSH_HOST_PACK=${ARG_HOST_PACK}
      QUILLMARSH_WINE_PREFIX=${CMAKE_CURRENT_BINARY_DIR}/prefix
      QUILLMARSH_TEST_WORK=${CMAKE_CURRENT_BINARY_DIR}/work
      ${ARG_UNPARSED_ARGUMENTS}
      PARENT_SCOPE)
endfunction()
