# Quillmarsh-Setup-stub.exe and Quillmarsh-Setup.exe: resources, link
# settings and checks.
#
# The stub is the whole program without a payload: no C runtime, its entry
# bootstrap_main itself, imports from KERNEL32 and USER32 only, the icon,
# manifest and version block, and no resource 201 (run alone, it reports the
# payload missing). A setup is a copy of the stub with a container added as
# resource 201 by `quillmarsh-pack insert`, which link-setup.sh, generated
# below, runs for the tests and the windows preset runs for the configured
# container:
#
#   cmake --preset windows -DQUILLMARSH_PAYLOAD=<container>
#   cmake --build --preset windows     -> build/windows/Quillmarsh-Setup.exe
#   build/windows/link-setup.sh <container>|--no-payload <output.exe>

set(QUILLMARSH_PAYLOAD "" CACHE FILEPATH
    "Payload container added as resource 201 of Quillmarsh-Setup.exe; empty for none")
set(QUILLMARSH_HOST_PACK "" CACHE FILEPATH
    "Host quillmarsh-pack (linux-tools preset) that adds payloads to the stub")
# Debian's interpreter, which has python3-pefile; a pyenv python3 that comes
# first on PATH does not.
set(QUILLMARSH_SYSTEM_PYTHON /usr/bin/python3 CACHE FILEPATH "Python 3 with pefile")

set(resource_dir ${CMAKE_CURRENT_SOURCE_DIR}/resources)
# The toolchain names windres; link-setup.sh wants the full path.
find_program(QUILLMARSH_WINDRES ${CMAKE_RC_COMPILER} REQUIRED)
# -c 65001: the scripts are UTF-8 (the copyright line has a non-ASCII sign).
set(QUILLMARSH_WINDRES_FLAGS --input-format=rc --output-format=coff -c 65001)

# Icon, manifest and version block.
set(QUILLMARSH_RESOURCE_OBJECT ${CMAKE_CURRENT_BINARY_DIR}/quillmarsh.res.o)
add_custom_command(
  OUTPUT ${QUILLMARSH_RESOURCE_OBJECT}
  COMMAND ${QUILLMARSH_WINDRES} ${QUILLMARSH_WINDRES_FLAGS} -I ${resource_dir}
          -I ${QUILLMARSH_GENERATED_DIR}
          ${resource_dir}/quillmarsh.rc -o ${QUILLMARSH_RESOURCE_OBJECT}
  DEPENDS ${resource_dir}/quillmarsh.rc ${resource_dir}/quillmarsh.ico
          ${QUILLMARSH_GENERATED_DIR}/quillmarsh_version.h
          ${resource_dir}/quillmarsh.manifest
  COMMENT "Compiling the icon, manifest and version block"
  VERBATIM)

# No start files and no C runtime; bootstrap_main is pulled out of
# quillmarsh_core by the entry option alone. GNU ld's defaults differ from
# what the image needs (stack reserve 2 MiB, OS version 4.0, no terminal-server
# awareness), hence every setting spelled out. -Xlinker needs SHELL: because
# CMake would otherwise drop the repeated -Xlinker.
set(QUILLMARSH_SETUP_LINK_OPTIONS
    -nostdlib -nostartfiles -Wl,-e,bootstrap_main -Wl,--gc-sections -s
    -Wl,--subsystem,windows:6.0 -Wl,--major-os-version,6 -Wl,--minor-os-version,0
    -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat -Wl,--tsaware
    "SHELL:-Xlinker --stack=0x100000,0x1000"
    "SHELL:-Xlinker --heap=0x100000,0x1000"
    -Wl,--no-insert-timestamp
    # Nothing refers to the load configuration record; keep it anyway.
    -Wl,--require-defined,_load_config_used)
# -lgcc brings ___chkstk_ms for frames over 4 KiB without adding an import.
set(QUILLMARSH_SETUP_SYSTEM_LIBRARIES kernel32 user32 gcc)

add_executable(${QUILLMARSH_STUB_NAME} ${QUILLMARSH_RESOURCE_OBJECT})
set_source_files_properties(${QUILLMARSH_RESOURCE_OBJECT} PROPERTIES
  EXTERNAL_OBJECT TRUE GENERATED TRUE)
set_target_properties(${QUILLMARSH_STUB_NAME} PROPERTIES
  LINKER_LANGUAGE CXX
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_link_options(${QUILLMARSH_STUB_NAME} PRIVATE ${QUILLMARSH_SETUP_LINK_OPTIONS})
# The core calls down into the platform layer, never the other way.
target_link_libraries(${QUILLMARSH_STUB_NAME} PRIVATE quillmarsh_core quillmarsh_platform
  ${QUILLMARSH_SETUP_SYSTEM_LIBRARIES})
# CMake would append its default Windows libraries (gdi32, ole32...) to this
# directory's links; the image names its two DLLs itself.
set(CMAKE_CXX_STANDARD_LIBRARIES "")

# GNU ld leaves the load configuration directory empty: the first step
# after every link fills it in.
set(QUILLMARSH_SET_LOAD_CONFIG ${resource_dir}/set_load_config.py)
set(QUILLMARSH_CHECK_IMAGE ${resource_dir}/check_image.py)
add_custom_command(TARGET ${QUILLMARSH_STUB_NAME} POST_BUILD
  COMMAND ${QUILLMARSH_SYSTEM_PYTHON} ${QUILLMARSH_SET_LOAD_CONFIG}
          $<TARGET_FILE:${QUILLMARSH_STUB_NAME}>
  COMMAND ${QUILLMARSH_SYSTEM_PYTHON} ${QUILLMARSH_CHECK_IMAGE} $<TARGET_FILE:${QUILLMARSH_STUB_NAME}>
  COMMENT "Setting the load configuration directory, checking imports and image settings"
  VERBATIM)

# Quillmarsh-Setup.exe: the stub with the configured container, or the stub
# alone when none is configured.
set(QUILLMARSH_SETUP_EXE ${CMAKE_BINARY_DIR}/Quillmarsh-Setup.exe)
if(QUILLMARSH_PAYLOAD)
  if(NOT EXISTS "${QUILLMARSH_PAYLOAD}")
    message(FATAL_ERROR "QUILLMARSH_PAYLOAD: no file at ${QUILLMARSH_PAYLOAD}")
  endif()
  if(NOT EXISTS "${QUILLMARSH_HOST_PACK}")
    message(FATAL_ERROR "QUILLMARSH_HOST_PACK: no quillmarsh-pack at '${QUILLMARSH_HOST_PACK}'; "
                        "build the linux-tools preset first")
  endif()
  add_custom_command(
    OUTPUT ${QUILLMARSH_SETUP_EXE}
    COMMAND ${QUILLMARSH_HOST_PACK} insert ${QUILLMARSH_PAYLOAD} -o ${QUILLMARSH_SETUP_EXE}
            --stub $<TARGET_FILE:${QUILLMARSH_STUB_NAME}>
    COMMAND ${QUILLMARSH_SYSTEM_PYTHON} ${QUILLMARSH_CHECK_IMAGE} ${QUILLMARSH_SETUP_EXE}
    DEPENDS ${QUILLMARSH_STUB_NAME} ${QUILLMARSH_PAYLOAD} ${QUILLMARSH_HOST_PACK}
    COMMENT "Adding the payload ${QUILLMARSH_PAYLOAD} to the stub"
    VERBATIM)
else()
  add_custom_command(
    OUTPUT ${QUILLMARSH_SETUP_EXE}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${QUILLMARSH_STUB_NAME}> ${QUILLMARSH_SETUP_EXE}
    DEPENDS ${QUILLMARSH_STUB_NAME}
    COMMENT "Quillmarsh-Setup.exe without a payload: the stub"
    VERBATIM)
endif()
add_custom_target(Quillmarsh-Setup ALL DEPENDS ${QUILLMARSH_SETUP_EXE})

# link-setup.sh: a setup around any container, from this build's stub.
configure_file(${resource_dir}/link-setup.sh.in ${CMAKE_CURRENT_BINARY_DIR}/link-setup.sh.in @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/link-setup.sh
  INPUT ${CMAKE_CURRENT_BINARY_DIR}/link-setup.sh.in
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
