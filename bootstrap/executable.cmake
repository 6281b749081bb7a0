# Quillmarsh-Setup.exe: resources, link settings and checks.
#
# The image has no C runtime: its entry is bootstrap_main itself and it
# imports from KERNEL32 and USER32 only. The payload (RCDATA 201) is compiled
# into an object of its own and linked last, so that the same objects can be
# linked around any container: link-setup.sh, generated below, does that
# without reconfiguring, for the tests and for the release step.
#
#   cmake --preset windows -DQUILLMARSH_PAYLOAD=<container>
#   cmake --build --preset windows     -> build/windows/Quillmarsh-Setup.exe
#   build/windows/link-setup.sh <container>|--no-payload <output.exe>

set(QUILLMARSH_PAYLOAD "" CACHE FILEPATH
    "Payload container embedded as resource 201 of Quillmarsh-Setup.exe; empty for none")
# Debian's interpreter, which has python3-pefile; a pyenv python3 that comes
# first on PATH does not.
set(QUILLMARSH_SYSTEM_PYTHON /usr/bin/python3 CACHE FILEPATH "Python 3 with pefile")

set(resource_dir ${CMAKE_CURRENT_SOURCE_DIR}/resources)
# The toolchain names windres; link-setup.sh wants the full path.
find_program(QUILLMARSH_WINDRES ${CMAKE_RC_COMPILER} REQUIRED)
# -c 65001: the scripts are UTF-8 (the copyright line has a non-ASCII sign).
set(QUILLMARSH_WINDRES_FLAGS --input-format=rc --output-format=coff -c 65001)

# Icon, manifest and version block: one object, shared by every link.
set(QUILLMARSH_RESOURCE_OBJECT ${CMAKE_CURRENT_BINARY_DIR}/quillmarsh.res.o)
add_custom_command(
  OUTPUT ${QUILLMARSH_RESOURCE_OBJECT}
  COMMAND ${QUILLMARSH_WINDRES} ${QUILLMARSH_WINDRES_FLAGS} -I ${resource_dir}
          ${resource_dir}/quillmarsh.rc -o ${QUILLMARSH_RESOURCE_OBJECT}
  DEPENDS ${resource_dir}/quillmarsh.rc ${resource_dir}/quillmarsh.ico
          ${resource_dir}/quillmarsh.manifest
  COMMENT "Compiling the icon, manifest and version block"
  VERBATIM)
set(setup_objects ${QUILLMARSH_RESOURCE_OBJECT})

# The payload script names "payload.qmz" in windres's working directory; a
# link there points at the configured container.
set(QUILLMARSH_PAYLOAD_SCRIPT ${resource_dir}/payload.rc)
if(QUILLMARSH_PAYLOAD)
  if(NOT EXISTS "${QUILLMARSH_PAYLOAD}")
    message(FATAL_ERROR "QUILLMARSH_PAYLOAD: no file at ${QUILLMARSH_PAYLOAD}")
  endif()
  set(payload_dir ${CMAKE_CURRENT_BINARY_DIR}/payload)
  set(payload_object ${payload_dir}/payload.res.o)
  add_custom_command(
    OUTPUT ${payload_object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${payload_dir}
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${QUILLMARSH_PAYLOAD} ${payload_dir}/payload.qmz
    COMMAND ${QUILLMARSH_WINDRES} ${QUILLMARSH_WINDRES_FLAGS} ${QUILLMARSH_PAYLOAD_SCRIPT}
            -o ${payload_object}
    WORKING_DIRECTORY ${payload_dir}
    DEPENDS ${QUILLMARSH_PAYLOAD_SCRIPT} ${QUILLMARSH_PAYLOAD}
    COMMENT "Compiling the payload resource from ${QUILLMARSH_PAYLOAD}"
    VERBATIM)
  list(APPEND setup_objects ${payload_object})
endif()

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

add_executable(Quillmarsh-Setup ${setup_objects})
set_source_files_properties(${setup_objects} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
set_target_properties(Quillmarsh-Setup PROPERTIES
  LINKER_LANGUAGE CXX
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_link_options(Quillmarsh-Setup PRIVATE ${QUILLMARSH_SETUP_LINK_OPTIONS})
# The core calls down into the platform layer, never the other way.
target_link_libraries(Quillmarsh-Setup PRIVATE quillmarsh_core quillmarsh_platform
  ${QUILLMARSH_SETUP_SYSTEM_LIBRARIES})
# CMake would append its default Windows libraries (gdi32, ole32...) to this
# directory's links; the image names its two DLLs itself.
set(CMAKE_CXX_STANDARD_LIBRARIES "")

# GNU ld leaves the load configuration directory empty: the first step
# after every link fills it in.
set(QUILLMARSH_SET_LOAD_CONFIG ${resource_dir}/set_load_config.py)
set(QUILLMARSH_CHECK_IMAGE ${resource_dir}/check_image.py)
add_custom_command(TARGET Quillmarsh-Setup POST_BUILD
  COMMAND ${QUILLMARSH_SYSTEM_PYTHON} ${QUILLMARSH_SET_LOAD_CONFIG} $<TARGET_FILE:Quillmarsh-Setup>
  COMMAND ${QUILLMARSH_SYSTEM_PYTHON} ${QUILLMARSH_CHECK_IMAGE} $<TARGET_FILE:Quillmarsh-Setup>
  COMMENT "Setting the load configuration directory, checking imports and image settings"
  VERBATIM)

# link-setup.sh: the same link as above around any container. The words are
# written single-quoted into a bash array; none of them holds a quote.
function(quillmarsh_shell_words out)
  set(words "")
  foreach(item IN LISTS ARGN)
    string(REGEX REPLACE "^SHELL:" "" item "${item}")
    separate_arguments(item UNIX_COMMAND "${item}")
    foreach(word IN LISTS item)
      string(APPEND words " '${word}'")
    endforeach()
  endforeach()
  string(STRIP "${words}" words)
  set(${out} "${words}" PARENT_SCOPE)
endfunction()
quillmarsh_shell_words(QUILLMARSH_WINDRES_WORDS ${QUILLMARSH_WINDRES_FLAGS})
quillmarsh_shell_words(QUILLMARSH_SETUP_LINK_WORDS ${QUILLMARSH_SETUP_LINK_OPTIONS})
list(TRANSFORM QUILLMARSH_SETUP_SYSTEM_LIBRARIES PREPEND -l OUTPUT_VARIABLE system_flags)
quillmarsh_shell_words(QUILLMARSH_SETUP_SYSTEM_WORDS ${system_flags})
configure_file(${resource_dir}/link-setup.sh.in ${CMAKE_CURRENT_BINARY_DIR}/link-setup.sh.in @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/link-setup.sh
  INPUT ${CMAKE_CURRENT_BINARY_DIR}/link-setup.sh.in
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
