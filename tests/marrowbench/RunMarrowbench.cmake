# Runs marrowbench for one case in an empty scratch directory, with every
# RYX_TLS_* variable unset, and checks its output, exit status and files.
#   cmake -DPROGRAM=... -DCASE=... -DSCRATCH_DIR=... -P RunMarrowbench.cmake
# Cases: default, legacy, usage-legacy-extra, usage-other, missing-key,
# foreign-server, server-rejects-clients.
cmake_minimum_required(VERSION 3.25)

# TLS material at the default location replaces the test's own certificate.
foreach(file cert.pem key.pem)
  if(EXISTS /usr/local/etc/ryxstore/${file})
    message("marrowbench case skipped: /usr/local/etc/ryxstore/${file} exists and would replace the test's certificate")
    return()
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -E environment OUTPUT_VARIABLE environment)
string(REGEX MATCHALL "(^|\n)RYX_TLS_[A-Za-z0-9_]*=" tlsVariables "${environment}")
foreach(match ${tlsVariables})
  string(REGEX REPLACE "^\n?(.*)=$" "\\1" variable "${match}")
  unset(ENV{${variable}})
endforeach()

file(REMOVE_RECURSE ${SCRATCH_DIR})
file(MAKE_DIRECTORY ${SCRATCH_DIR})

set(args "")
# What the program prints when no healthy client gets through in either phase.
string(CONCAT noHealthyHandshake
  "While silent peers are pending: 0/5 healthy handshakes succeeded, 0 ran on the network thread\n"
  "Silent peers disconnected after the handshake timeout: 2/2\n"
  "After the handshake timeout: 0/5 healthy handshakes succeeded, 0 ran on the network thread\n"
  "Test FAILED\n")

if(CASE STREQUAL "legacy")
  set(args --legacy)
elseif(CASE STREQUAL "usage-legacy-extra")
  set(args --legacy extra)
elseif(CASE STREQUAL "usage-other")
  set(args --other)
elseif(CASE STREQUAL "missing-key")
  set(ENV{RYX_TLS_KEY_FILE} ${SCRATCH_DIR}/missing-key.pem)
elseif(CASE STREQUAL "foreign-server")
  # The server presents a certificate of its own, which the healthy clients
  # (who trust only the test's certificate) must refuse.
  find_program(OPENSSL_PROGRAM openssl REQUIRED)
  set(material ${SCRATCH_DIR}.material)
  file(REMOVE_RECURSE ${material})
  file(MAKE_DIRECTORY ${material})
  execute_process(COMMAND ${OPENSSL_PROGRAM} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
                          -keyout ${material}/key.pem -out ${material}/cert.pem -subj /CN=other -days 1
    RESULT_VARIABLE made OUTPUT_QUIET ERROR_VARIABLE madeErr)
  if(NOT made STREQUAL "0")
    message(FATAL_ERROR "openssl could not make the foreign certificate: ${madeErr}")
  endif()
  set(ENV{RYX_TLS_CERTIFICATE_FILE} ${material}/cert.pem)
  set(ENV{RYX_TLS_KEY_FILE} ${material}/key.pem)
elseif(CASE STREQUAL "server-rejects-clients")
  # No certificate matches: the server refuses every healthy client. In
  # TLS 1.3 the clients finish their own handshake before the server has
  # checked their certificate, so a client that counted that alone would pass.
  set(ENV{RYX_TLS_VERIFY_PEERS} CN=nomatch)
elseif(NOT CASE STREQUAL "default")
  message(FATAL_ERROR "unknown case ${CASE}")
endif()

string(TIMESTAMP started "%s")
execute_process(COMMAND ${PROGRAM} ${args}
  WORKING_DIRECTORY ${SCRATCH_DIR}
  TIMEOUT 60
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(TIMESTAMP finished "%s")
math(EXPR seconds "${finished} - ${started}")
set(report "marrowbench ${args}: exit status ${status} after about ${seconds} s\nstdout:\n${out}\nstderr:\n${err}")

function(fail what)
  message(FATAL_ERROR "${what}\n${report}")
endfunction()

file(GLOB traceFiles ${SCRATCH_DIR}/marrowbench.*.xml)
file(GLOB created ${SCRATCH_DIR}/*)

if(CASE STREQUAL "default")
  if(NOT status STREQUAL "0")
    fail("expected exit status 0")
  endif()
  set(expected
    "While silent peers are pending: 5/5 healthy handshakes succeeded, 0 ran on the network thread\n"
    "Silent peers disconnected after the handshake timeout: 2/2\n"
    "After the handshake timeout: 5/5 healthy handshakes succeeded, 0 ran on the network thread\n"
    "Test OK\n")
  string(CONCAT expected ${expected})
  if(NOT out STREQUAL expected)
    fail("unexpected standard output")
  endif()
  if(NOT traceFiles)
    fail("no marrowbench.*.xml trace file left in the working directory")
  endif()

elseif(CASE STREQUAL "foreign-server")
  if(NOT status STREQUAL "1")
    fail("expected exit status 1")
  endif()
  set(expected "${noHealthyHandshake}")
  if(NOT out STREQUAL expected)
    fail("the healthy clients accepted a server they cannot verify")
  endif()

elseif(CASE STREQUAL "server-rejects-clients")
  if(NOT status STREQUAL "1")
    fail("expected exit status 1")
  endif()
  set(expected "${noHealthyHandshake}")
  if(NOT out STREQUAL expected)
    fail("the healthy clients counted handshakes that the server rejected")
  endif()
  # The failure must come from the server's refusal, not from anything else.
  set(counters "")
  foreach(traceFile ${traceFiles})
    file(STRINGS ${traceFile} lines REGEX "Type=\"SimpleCounters\"")
    string(APPEND counters "${lines}")
  endforeach()
  if(NOT counters MATCHES " Net2_TLS_ServerTLSHandshakesSucceed=\"0\" ")
    fail("expected the trace to report no server handshake succeeded")
  endif()

elseif(CASE STREQUAL "legacy")
  if(NOT status STREQUAL "1")
    fail("expected exit status 1")
  endif()
  string(REGEX MATCH "^Legacy behavior: non-blocking handshake workers off\nWhile silent peers are pending: [0-5]/5 healthy handshakes succeeded, ([0-9]+) ran on the network thread\nSilent peers disconnected after the handshake timeout: 2/2\nAfter the handshake timeout: [0-5]/5 healthy handshakes succeeded, [0-9]+ ran on the network thread\nTest FAILED\n$" matched "${out}")
  if(NOT matched)
    fail("unexpected standard output")
  endif()
  if(CMAKE_MATCH_1 LESS 1)
    fail("no handshake of the first phase ran on the network thread")
  endif()
  if(NOT traceFiles)
    fail("no marrowbench.*.xml trace file left in the working directory")
  endif()

elseif(CASE MATCHES "^usage-")
  if(NOT status STREQUAL "2")
    fail("expected exit status 2")
  endif()
  if(NOT out STREQUAL "" OR NOT err STREQUAL "Usage: ${PROGRAM} [--legacy]\n")
    fail("expected the usage text alone on standard error")
  endif()
  if(created)
    fail("created ${created}")
  endif()

elseif(CASE STREQUAL "missing-key")
  if(NOT status STREQUAL "1")
    fail("expected exit status 1")
  endif()
  if(NOT out STREQUAL "")
    fail("expected nothing on standard output")
  endif()
  # The TLS configuration's own warning comes first; the error line ends it.
  if(NOT err MATCHES "missing-key\\.pem[^\n]*\n(.*\n)?Unexpected error: file_not_found \\(1511\\)\n$")
    fail("expected the key file's warning, then \"Unexpected error: file_not_found (1511)\" last on standard error")
  endif()
endif()
