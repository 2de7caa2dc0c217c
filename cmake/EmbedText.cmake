# Turns a text file into a C++ source that defines one function answering the
# file's text, so that a script the program injects (the page's host bridge)
# is kept, linted and tested as a file of its own.
#
# Included: defines quenvale_embed_text(<target> <input> <function>); the
# function is declared in namespace quenvale::host as
# std::string_view <function>().
# Run with -P: the generation step itself (INPUT, OUTPUT, FUNCTION).

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" text)
  get_filename_component(name "${INPUT}" NAME)
  set(delimiter "qvtext")
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${INPUT} holds the raw string delimiter )${delimiter}\"")
  endif()
  file(WRITE "${OUTPUT}"
       "// Generated from ${name}.\n#include <string_view>\n\nnamespace quenvale::host {\n\n"
       "std::string_view ${FUNCTION}() {\n  return R\"${delimiter}(${text})${delimiter}\";\n}\n\n"
       "}  // namespace quenvale::host\n")
  return()
endif()

set(QUENVALE_EMBED_TEXT_MODULE ${CMAKE_CURRENT_LIST_FILE})

function(quenvale_embed_text target input function)
  set(output ${PROJECT_BINARY_DIR}/generated/embedded/${function}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DFUNCTION=${function}
            -P ${QUENVALE_EMBED_TEXT_MODULE}
    DEPENDS ${input} ${QUENVALE_EMBED_TEXT_MODULE}
    COMMENT "Embedding ${input}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
