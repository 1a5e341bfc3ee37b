# Warnings and sanitizers shared by every target of both builds.
option(QUELLMARK_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer (Debug, Linux)" ON)

function(qm_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

if(QUELLMARK_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT WIN32)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(WIN32)
  # Windows headers: Unicode everywhere, no min/max macros, Windows 10 API set.
  add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
  # Everything static, so the program needs no DLL beyond Windows' own.
  add_link_options(-static -static-libgcc -static-libstdc++ $<$<CONFIG:Release>:-s>)
endif()
