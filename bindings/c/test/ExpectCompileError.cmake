# Builds TARGET in BUILD_DIR and passes only when the build fails with a
# compiler error line matching PATTERN.
#   cmake -DBUILD_DIR=... -DCONFIG=... -DTARGET=... -DPATTERN=... -P ExpectCompileError.cmake
cmake_minimum_required(VERSION 3.25)
set(command ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET})
if(CONFIG)
  list(APPEND command --config ${CONFIG})
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "${TARGET} compiled, but the strict C90 flags should reject it:\n${output}")
endif()
if(NOT output MATCHES "error: [^\n]*${PATTERN}")
  message(FATAL_ERROR "${TARGET} failed without an error line matching '${PATTERN}':\n${output}")
endif()
