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
endfunction()
