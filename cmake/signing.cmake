# Authenticode signing of the Windows program with Debian's osslsigncode,
# when a certificate is configured; without one the build says that it does
# not sign. Settings (absolute paths; like every -D setting of tools/build
# they reach every configure, and the Linux builds ignore them):
#   QUELLMARK_SIGN_PKCS12         the code-signing certificate, its chain and key
#   QUELLMARK_SIGN_PASSWORD_FILE  a file (mode 600) that holds the PKCS#12
#                                 password alone: osslsigncode 2.9 takes all of
#                                 it but the line ends at its end, so a second
#                                 line is part of it; empty: the file has none
#   QUELLMARK_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamping server; empty: none
#   QUELLMARK_SIGN_CAFILE         trust anchors for the check after signing;
#                                 empty: osslsigncode's default, the system bundle
# The password is taken from a file rather than the environment: osslsigncode
# reads the file itself, so the secret is in no process's environment (every
# compiler and test would inherit it), on no command line and in no cache.
set(QUELLMARK_SIGN_PKCS12 "" CACHE FILEPATH
    "PKCS#12 file with the code-signing certificate, chain and key; empty: the program is not signed")
set(QUELLMARK_SIGN_PASSWORD_FILE "" CACHE FILEPATH
    "File (mode 600) holding the PKCS#12 password alone (line ends at its end aside); empty: the PKCS#12 file has none")
set(QUELLMARK_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamping server; empty: no timestamp")
set(QUELLMARK_SIGN_CAFILE "" CACHE FILEPATH
    "Trust anchors for verifying the signature; empty: osslsigncode's default (the system bundle)")

if(NOT WIN32)
  # The Linux builds are not shipped; they only know the settings.
elseif(QUELLMARK_SIGN_PKCS12)
  foreach(setting QUELLMARK_SIGN_PKCS12 QUELLMARK_SIGN_PASSWORD_FILE QUELLMARK_SIGN_CAFILE)
    if(${setting} AND NOT IS_ABSOLUTE "${${setting}}")
      message(FATAL_ERROR "${setting} must be an absolute path, got '${${setting}}'")
    endif()
    if(${setting} AND NOT EXISTS "${${setting}}")
      message(FATAL_ERROR "${setting}: ${${setting}} does not exist")
    endif()
  endforeach()
  # The URL goes to osslsigncode as one argument; anything beyond a plain
  # http(s) URL is refused rather than passed on.
  if(QUELLMARK_SIGN_TIMESTAMP_URL AND NOT QUELLMARK_SIGN_TIMESTAMP_URL MATCHES "^https?://[A-Za-z0-9._~:/?#@!$&'()*+,=%-]+$")
    message(FATAL_ERROR "QUELLMARK_SIGN_TIMESTAMP_URL must be an http or https URL, got '${QUELLMARK_SIGN_TIMESTAMP_URL}'")
  endif()
  find_program(QM_OSSLSIGNCODE osslsigncode REQUIRED)
  message(STATUS "Windows program: signed with ${QUELLMARK_SIGN_PKCS12} after each link")
elseif(QUELLMARK_SIGN_PASSWORD_FILE OR QUELLMARK_SIGN_TIMESTAMP_URL OR QUELLMARK_SIGN_CAFILE)
  message(FATAL_ERROR "QUELLMARK_SIGN_* settings without QUELLMARK_SIGN_PKCS12: nothing to sign with")
else()
  message(STATUS "Windows program: not signed (QUELLMARK_SIGN_PKCS12 is not set)")
endif()

# After each link of `target`: sign and verify it, or say that it is not
# signed. `description` is the signature's program name (osslsigncode -n).
function(qm_sign_windows_program target description)
  if(NOT QUELLMARK_SIGN_PKCS12)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E echo "$<TARGET_FILE_NAME:${target}> is not signed: QUELLMARK_SIGN_PKCS12 is not set"
      VERBATIM)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DOSSLSIGNCODE=${QM_OSSLSIGNCODE}
            -DPKCS12=${QUELLMARK_SIGN_PKCS12} -DPASSWORD_FILE=${QUELLMARK_SIGN_PASSWORD_FILE}
            -DTIMESTAMP_URL=${QUELLMARK_SIGN_TIMESTAMP_URL} -DCAFILE=${QUELLMARK_SIGN_CAFILE}
            -DDESCRIPTION=${description} -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sign-windows-program.cmake
    VERBATIM)
endfunction()
