# Compiler and linker settings shared by both builds. Flags that only GCC and
# Clang understand sit behind if(MSVC) ... else(), so the product stays
# buildable with Visual C++ as well as with mingw-w64.

option(QUELLMARK_WERROR "Treat warnings as errors (the presets turn this on)" OFF)

# Sanitizers of the Linux build: "address,undefined" (the Debug default),
# "thread", or empty for none. Sanitizers do not mix with each other freely,
# and the Windows build has none.
if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT WIN32 AND NOT MSVC)
  set(_qm_sanitize_default "address,undefined")
else()
  set(_qm_sanitize_default "")
endif()
set(QUELLMARK_SANITIZE "${_qm_sanitize_default}" CACHE STRING
    "Sanitizers for the Linux build: address,undefined | thread | empty for none")
# Build trees configured before this was a list hold ON (the default: ASan
# and UBSan in a Linux Debug build) or OFF.
if(QUELLMARK_SANITIZE MATCHES "^(ON|on|TRUE|true|YES|yes|1)$")
  set(QM_SANITIZERS "${_qm_sanitize_default}")
elseif(QUELLMARK_SANITIZE MATCHES "^(OFF|off|FALSE|false|NO|no|0)?$")
  set(QM_SANITIZERS "")
else()
  set(QM_SANITIZERS "${QUELLMARK_SANITIZE}")
endif()
if(QM_SANITIZERS)
  if(WIN32 OR MSVC)
    message(FATAL_ERROR "QUELLMARK_SANITIZE is for the Linux build only")
  endif()
  if(NOT QM_SANITIZERS MATCHES "^(address|undefined|thread)(,(address|undefined|thread))*$")
    message(FATAL_ERROR "QUELLMARK_SANITIZE: unknown sanitizer list '${QM_SANITIZERS}'")
  endif()
  if(QM_SANITIZERS MATCHES "thread" AND QM_SANITIZERS MATCHES "address")
    message(FATAL_ERROR "QUELLMARK_SANITIZE: thread and address sanitizers cannot be combined")
  endif()
  add_compile_options(-fsanitize=${QM_SANITIZERS} -fno-omit-frame-pointer)
  if(QM_SANITIZERS MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  add_link_options(-fsanitize=${QM_SANITIZERS})
endif()

# Warnings. Product code (src/) gets the strictest set; the stand-in and the
# tests get the baseline. The stand-in's headers are SYSTEM headers to their
# users, as the Windows SDK's are, so product warnings are about product code.
if(MSVC)
  set(QM_BASE_WARNINGS /W4 /permissive- /utf-8)
  set(QM_PRODUCT_WARNINGS ${QM_BASE_WARNINGS})
  set(QM_WERROR_FLAG /WX)
else()
  set(QM_BASE_WARNINGS -Wall -Wextra -Wconversion)
  set(QM_PRODUCT_WARNINGS ${QM_BASE_WARNINGS} -Wshadow)
  set(QM_WERROR_FLAG -Werror)
endif()
if(QUELLMARK_WERROR)
  list(APPEND QM_BASE_WARNINGS ${QM_WERROR_FLAG})
  list(APPEND QM_PRODUCT_WARNINGS ${QM_WERROR_FLAG})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's optimizer reports std::vector::insert into an empty vector as an
    # overflow at -O3 (GCC PRs 100366, 106199; seen with GCC 12 in the
    # stand-in's AclBuilder::finish). It stays a warning, not an error.
    # Likewise "text" + std::string is reported as an overlapping copy
    # (-Wrestrict, GCC PR 105329; seen in the stand-in's settings and WinHTTP).
    list(APPEND QM_BASE_WARNINGS -Wno-error=stringop-overflow -Wno-error=restrict)
    list(APPEND QM_PRODUCT_WARNINGS -Wno-error=stringop-overflow -Wno-error=restrict)
  endif()
endif()

# The stand-in, its tool and the tests.
function(qm_warnings target)
  target_compile_options(${target} PRIVATE ${QM_BASE_WARNINGS})
endfunction()

# Product code.
function(qm_product_warnings target)
  target_compile_options(${target} PRIVATE ${QM_PRODUCT_WARNINGS})
endfunction()

if(WIN32)
  # Windows headers: Unicode everywhere, no min/max macros, Windows 10 API set.
  add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
  # Everything static, so the program needs no DLL beyond Windows' own.
  if(MSVC)
    set(CMAKE_MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
  else()
    # -static covers libgcc, libstdc++ and winpthread; Release is stripped.
    add_link_options(-static $<$<CONFIG:Release>:-s>)
  endif()
endif()

# The program's entry point is wmain: mingw-w64 needs -municode for that,
# MSVC picks wmain by itself. MSVC's linker would embed a second manifest
# next to the one in the resource script.
function(qm_windows_program target)
  if(MSVC)
    target_link_options(${target} PRIVATE /MANIFEST:NO)
  else()
    target_link_options(${target} PRIVATE -municode)
  endif()
endfunction()
