# Checks how the stand-in library and quillcheck are linked: the library's
# SONAME, that it exports ryx_select_api_version_impl and nothing else, and
# that quillcheck finds it through DT_RUNPATH naming the library's directory.
#   cmake -DLIBRARY=... -DPROGRAM=... -DNM=... -DOBJDUMP=... -P CheckStandinLinkage.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  RESULT_VARIABLE result OUTPUT_VARIABLE symbols ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}: ${err}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported "")
foreach(line ${lines})
  # "<address> <type> <name>"; version-definition entries are not symbols.
  if(NOT line MATCHES " A " AND line MATCHES "^[0-9a-fA-F]+ +[A-Za-z] +([^ ]+)$")
    list(APPEND exported ${CMAKE_MATCH_1})
  endif()
endforeach()
if(NOT exported STREQUAL "ryx_select_api_version_impl")
  message(FATAL_ERROR "libryx_c exports '${exported}', expected ryx_select_api_version_impl only:\n${symbols}")
endif()

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE headers RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT headers MATCHES "\n +SONAME +libryx_c\\.so\n")
  message(FATAL_ERROR "libryx_c has no SONAME libryx_c.so:\n${headers}")
endif()

get_filename_component(libraryDir ${LIBRARY} DIRECTORY)
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE headers RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT headers MATCHES "\n +RUNPATH +([^\n]*)\n")
  message(FATAL_ERROR "quillcheck has no RUNPATH:\n${headers}")
endif()
string(REPLACE ":" ";" runPath "${CMAKE_MATCH_1}")
if(NOT libraryDir IN_LIST runPath)
  message(FATAL_ERROR "quillcheck's RUNPATH '${CMAKE_MATCH_1}' does not name ${libraryDir}")
endif()
if(headers MATCHES "\n +RPATH ")
  message(FATAL_ERROR "quillcheck has a DT_RPATH, which LD_LIBRARY_PATH cannot override:\n${headers}")
endif()
if(NOT headers MATCHES "\n +NEEDED +libryx_c\\.so\n")
  message(FATAL_ERROR "quillcheck does not need libryx_c.so by its SONAME:\n${headers}")
endif()
