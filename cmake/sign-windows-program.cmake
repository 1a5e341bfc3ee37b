# Signs a Windows program in place with osslsigncode (Authenticode, SHA-256)
# and verifies the signature. The build runs it after each link of the
# program (cmake/signing.cmake); tests/binary/test_signing.py runs it too.
#   cmake -DPROGRAM=EXE -DOSSLSIGNCODE=PATH -DPKCS12=FILE -DDESCRIPTION=TEXT
#         [-DPASSWORD_FILE=FILE] [-DTIMESTAMP_URL=URL] [-DCAFILE=FILE]
#         -P sign-windows-program.cmake
# The password stays in its file: osslsigncode reads it there (-readpass), so
# it is on no command line, in no environment and in no CMake cache.
# When anything fails the program is removed, so that a build asked to sign
# never leaves an unsigned program as its result.
cmake_minimum_required(VERSION 3.20)

foreach(required PROGRAM OSSLSIGNCODE PKCS12 DESCRIPTION)
  if("${${required}}" STREQUAL "")
    message(FATAL_ERROR "sign-windows-program: ${required} is not set")
  endif()
endforeach()
set(signing "${PROGRAM}.signing")

function(fail text)
  file(REMOVE "${PROGRAM}" "${signing}")
  message(FATAL_ERROR "${text}\nRemoved ${PROGRAM}, which would have been unsigned.")
endfunction()

foreach(input PROGRAM PKCS12 PASSWORD_FILE CAFILE)
  if(NOT "${${input}}" STREQUAL "" AND NOT EXISTS "${${input}}")
    fail("sign-windows-program: ${input} ${${input}} does not exist")
  endif()
endforeach()

set(password)
if(PASSWORD_FILE)
  # As ssh does with keys: a secret that group or others can read is refused.
  # -L: secrets mounted by CI runners are often symbolic links.
  execute_process(COMMAND stat -L -c %a "${PASSWORD_FILE}"
                  OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT mode MATCHES "00$")
    fail("The password file ${PASSWORD_FILE} can be read by group or others (mode ${mode}): chmod 600 it.")
  endif()
  set(password -readpass "${PASSWORD_FILE}")
endif()
set(timestamp)
if(TIMESTAMP_URL)
  set(timestamp -ts "${TIMESTAMP_URL}")
endif()
set(trust)
if(CAFILE)
  set(trust -CAfile "${CAFILE}" -TSA-CAfile "${CAFILE}")
endif()

file(REMOVE "${signing}")
execute_process(
  COMMAND "${OSSLSIGNCODE}" sign -pkcs12 "${PKCS12}" ${password} -h sha256 -n "${DESCRIPTION}" ${timestamp}
          -in "${PROGRAM}" -out "${signing}"
  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT EXISTS "${signing}")
  fail("osslsigncode could not sign ${PROGRAM}:\n${output}")
endif()
execute_process(COMMAND "${OSSLSIGNCODE}" verify -in "${signing}" ${trust}
                OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  fail("The signature of ${PROGRAM} does not verify:\n${output}")
endif()
# osslsigncode exits with 0 when only the timestamp fails to verify (2.5 and
# 2.9 alike); it says so in its report.
if(TIMESTAMP_URL AND NOT output MATCHES "Timestamp Server Signature verification: ok")
  fail("The timestamp of ${PROGRAM} does not verify:\n${output}")
endif()
file(RENAME "${signing}" "${PROGRAM}")
file(CHMOD "${PROGRAM}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
string(REGEX MATCH "Subject: ([^\n]*)" _ "${output}")
if(TIMESTAMP_URL)
  set(when "timestamped by ${TIMESTAMP_URL}")
else()
  set(when "no timestamp")
endif()
get_filename_component(name "${PROGRAM}" NAME)
message(STATUS "Signed ${name} as ${CMAKE_MATCH_1}, ${when}; the signature verifies")
