# Runs PROGRAM with an empty environment, in an empty scratch directory, with
# several argument lists; each run must exit 0, print nothing and create
# nothing.
#   cmake -DPROGRAM=... -DSCRATCH_DIR=... -P RunQuillcheck.cmake
cmake_minimum_required(VERSION 3.25)
find_program(ENV_PROGRAM env REQUIRED)
file(REMOVE_RECURSE ${SCRATCH_DIR})
file(MAKE_DIRECTORY ${SCRATCH_DIR})
# The arguments are ignored, so none of these may change what the program does.
foreach(args "" "--legacy" "extra arguments" "-")
  separate_arguments(argList UNIX_COMMAND "${args}")
  execute_process(COMMAND ${ENV_PROGRAM} -i ${PROGRAM} ${argList}
    WORKING_DIRECTORY ${SCRATCH_DIR}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result STREQUAL "0")
    message(FATAL_ERROR "quillcheck ${args}: exit status ${result}, expected 0\n${err}")
  endif()
  if(NOT out STREQUAL "" OR NOT err STREQUAL "")
    message(FATAL_ERROR "quillcheck ${args}: wrote output\nstdout: ${out}\nstderr: ${err}")
  endif()
  file(GLOB created ${SCRATCH_DIR}/* ${SCRATCH_DIR}/.*)
  if(created)
    message(FATAL_ERROR "quillcheck ${args}: created ${created}")
  endif()
endforeach()
