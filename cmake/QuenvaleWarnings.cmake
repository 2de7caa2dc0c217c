# Warnings as errors for the project's own targets only; system headers stay quiet.
function(quenvale_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wformat=2 -Wimplicit-fallthrough -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 at -O3 reports std::variant and std::string copies as overflows and overlaps
    # (false positives); they stay visible as warnings.
    target_compile_options(${target} PRIVATE -Wno-error=stringop-overflow -Wno-error=restrict)
  endif()
endfunction()

# A project library whose sources are every .cpp below the given folders.
# Subsystems add files without touching the build.
function(quenvale_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DIRS;LIBS;PUBLIC_LIBS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND sources ${found})
  endforeach()
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_LIBS})
  quenvale_warnings(${name})
  quenvale_precompile(${name})
endfunction()

# The standard and third-party headers nearly every unit reads, parsed once per target. The test
# command's clang build uses it (a seventh less compile time there; GCC gains half that, and
# clang-tidy cannot read GCC's precompiled headers from the compile commands). Only headers
# outside the project go here, so a unit that forgets one of its own includes still fails without.
option(QUENVALE_PCH "Precompile the common standard and library headers" OFF)
set(QUENVALE_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <optional> <string>
  <string_view> <vector> <fmt/format.h> <nlohmann/json.hpp>)
function(quenvale_precompile target)
  if(QUENVALE_PCH)
    target_precompile_headers(${target} PRIVATE ${QUENVALE_PCH_HEADERS} ${ARGN})
  endif()
endfunction()
