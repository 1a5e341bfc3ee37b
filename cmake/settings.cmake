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

# libFuzzer targets (fuzz/): Clang only. Every library gets the coverage
# instrumentation; the fuzz targets alone link libFuzzer's main. Asserts stay
# on (Debug), at -O1, as libFuzzer's documentation advises for speed.
option(QUELLMARK_FUZZ "Build the libFuzzer targets of fuzz/ (Clang, Linux build)" OFF)
if(QUELLMARK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR WIN32)
    message(FATAL_ERROR "QUELLMARK_FUZZ needs Clang and the Linux build (the fuzz preset sets both)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link -O1)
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
  # The oldest Windows the program supports: Windows 10, the oldest
  # supportedOS of src/app/quellmark-download.manifest.in. The API set below
  # and the image header say the same; tests/binary checks the header
  # against the manifest.
  set(QM_WINDOWS_MIN_MAJOR 10)
  set(QM_WINDOWS_MIN_MINOR 0)
  # Windows headers: Unicode everywhere, no min/max macros, Windows 10 API set.
  add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
  # Everything static, so the program needs no DLL beyond Windows' own.
  if(MSVC)
    set(CMAKE_MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
    # Control Flow Guard, which mingw-w64's GCC cannot emit (README). MSVC's
    # stack cookies (/GS) and its image bits are on by default. Not built on
    # our machines, which have no MSVC.
    add_compile_options(/guard:cf)
    add_link_options(/guard:cf)
  else()
    # -static covers libgcc, libstdc++ and winpthread; Release is stripped.
    add_link_options(-static $<$<CONFIG:Release>:-s>)
    # Stack canaries in every function with a local array or a local whose
    # address is taken (-strong, as Debian builds its packages). mingw-w64 10
    # has no __stack_chk_fail of its own: GCC's libssp has it, and the flag
    # at the link makes the driver add -lssp_nonshared -lssp, taken from
    # libssp.a here (-static), so the program needs no libssp-0.dll.
    add_compile_options(-fstack-protector-strong)
    add_link_options(-fstack-protector-strong)
    # With _FORTIFY_SOURCE=2, mingw-w64's string.h and stdio.h check copies
    # into objects of a size the compiler knows, when optimizing (as the
    # shipped Release build does). The checks call __memcpy_chk and its kin, which only
    # libssp defines: without the link flag above the link fails (undefined
    # __memcpy_chk, measured with mingw-w64 10 and GCC 12).
    add_compile_definitions(_FORTIFY_SOURCE=2)
    # The image header names the oldest Windows the manifest supports
    # (Windows 10, 10.0) as its OS and subsystem version, where ld's defaults
    # (5.2 and 4.0) name Windows XP x64 and NT 4, which the program cannot
    # run on. Windows refuses to load an image whose subsystem version is
    # above its own, so this is the loader's floor too. Tests of this build
    # get the same header, so Wine shows that it loads.
    add_link_options(
      LINKER:--major-subsystem-version,${QM_WINDOWS_MIN_MAJOR},--minor-subsystem-version,${QM_WINDOWS_MIN_MINOR}
      LINKER:--major-os-version,${QM_WINDOWS_MIN_MAJOR},--minor-os-version,${QM_WINDOWS_MIN_MINOR}
      # No legacy INI and registry redirection when run in a Remote Desktop
      # session; ld leaves the bit off, MSVC's link sets it for programs.
      LINKER:--tsaware
      # ASLR with 64-bit entropy and DEP: ld's defaults since binutils 2.36,
      # named so that an older linker cannot drop them without a word.
      LINKER:--dynamicbase,--high-entropy-va,--nxcompat)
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
