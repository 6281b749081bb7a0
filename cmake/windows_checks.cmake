# Fails the build when a Windows object needs something that the project does
# not define itself (a memcpy the compiler emitted, a runtime helper) or
# carries global constructors, which nothing would run without a C runtime.
set(QUILLMARSH_CHECKED_LIBRARIES
    $<TARGET_FILE:quillmarsh_core> $<TARGET_FILE:quillmarsh_platform>)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/freestanding_check.stamp
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_freestanding.sh
          ${QUILLMARSH_MINGW_PREFIX} ${QUILLMARSH_CHECKED_LIBRARIES}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_CURRENT_BINARY_DIR}/freestanding_check.stamp
  DEPENDS quillmarsh_core quillmarsh_platform
          ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_freestanding.sh
  COMMENT "Checking objects for runtime references and global constructors"
  VERBATIM)
add_custom_target(freestanding_check ALL
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/freestanding_check.stamp)
