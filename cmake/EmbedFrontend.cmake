# Embeds the front end's build output into a target: every file of the dist
# folder is Brotli-compressed and pulled into the object code with .incbin
# (a C array of a large bundle compiles slowly), plus a C++ table of paths.
#
# Included: defines quenvale_embed_frontend(<target>).
# Run with -P: the generation step itself (DIST_DIR, OUT_DIR, BROTLI).

if(CMAKE_SCRIPT_MODE_FILE)
  file(REMOVE_RECURSE "${OUT_DIR}/br")
  file(MAKE_DIRECTORY "${OUT_DIR}/br")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIST_DIR}" "${DIST_DIR}/*")
  list(SORT files)
  if(NOT files)
    message(FATAL_ERROR "no front-end files in ${DIST_DIR}")
  endif()
  set(asm "/* Generated: compressed front-end files. */\n\t.section .rodata\n")
  set(decls "")
  set(rows "")
  set(index 0)
  foreach(rel IN LISTS files)
    if(NOT rel MATCHES "^[A-Za-z0-9._@/+-]+$")
      message(FATAL_ERROR "front-end file name with unexpected characters: ${rel}")
    endif()
    set(out "${OUT_DIR}/br/${index}.br")
    execute_process(COMMAND "${BROTLI}" --force --best --output=${out} "${DIST_DIR}/${rel}"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "brotli failed on ${rel}")
    endif()
    set(sym "quenvale_frontend_asset_${index}")
    string(APPEND asm "\t.balign 16\n\t.globl ${sym}\n\t.hidden ${sym}\n${sym}:\n\t.incbin \"${out}\"\n"
                      "\t.globl ${sym}_end\n\t.hidden ${sym}_end\n${sym}_end:\n")
    string(APPEND decls "extern \"C\" const unsigned char ${sym}[];\nextern \"C\" const unsigned char ${sym}_end[];\n")
    string(APPEND rows "    {\"/${rel}\", ${sym}, ${sym}_end},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND asm "\t.section .note.GNU-stack,\"\",@progbits\n")
  file(WRITE "${OUT_DIR}/embedded_frontend.S" "${asm}")
  file(WRITE "${OUT_DIR}/embedded_frontend.cpp"
       "// Generated: table of the compressed front-end files.\n"
       "#include \"host/embedded_assets.hpp\"\n\n${decls}\n"
       "namespace quenvale::host {\nnamespace {\nstruct Row { const char* path; const unsigned char* begin; const unsigned char* end; };\n"
       "const Row kRows[] = {\n${rows}};\n"
       "std::vector<EmbeddedAsset> build() {\n  std::vector<EmbeddedAsset> out;\n"
       "  for (const Row& r : kRows) out.push_back({r.path, {r.begin, static_cast<std::size_t>(r.end - r.begin)}});\n"
       "  return out;\n}\n}  // namespace\n\n"
       "std::span<const EmbeddedAsset> embedded_assets() {\n  static const std::vector<EmbeddedAsset> assets = build();\n  return assets;\n}\n\n"
       "}  // namespace quenvale::host\n")
  return()
endif()

enable_language(ASM)
find_program(QUENVALE_BROTLI brotli REQUIRED)
set(QUENVALE_EMBED_FRONTEND_MODULE ${CMAKE_CURRENT_LIST_FILE})

function(quenvale_embed_frontend target)
  set(frontend ${PROJECT_SOURCE_DIR}/frontend)
  set(out ${PROJECT_BINARY_DIR}/generated/frontend)
  file(MAKE_DIRECTORY ${out})
  if(EXISTS ${frontend}/package.json AND NOT QUENVALE_EMBED_PLACEHOLDER)
    find_program(QUENVALE_NPM npm REQUIRED)
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS
         ${frontend}/src/* ${frontend}/public/* ${frontend}/index.html ${frontend}/package.json
         ${frontend}/package-lock.json ${frontend}/vite.config.* ${frontend}/tsconfig*.json)
    # Built into this build folder, so several build folders never share one output.
    set(dist ${out}/dist)
    set(stamp ${out}/frontend-build.stamp)
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${QUENVALE_NPM} run build -- --outDir ${dist} --emptyOutDir
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      WORKING_DIRECTORY ${frontend}
      DEPENDS ${inputs}
      COMMENT "Building the front end"
      VERBATIM)
  else()
    # Without a front end the program still serves a page, so the host can be run and tested.
    set(dist ${out}/placeholder)
    file(WRITE ${dist}/index.html
         "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Quenvale</title></head>\n"
         "<body><div id=\"root\">Quenvale</div></body></html>\n")
    set(stamp ${dist}/index.html)
  endif()
  add_custom_command(
    OUTPUT ${out}/embedded_frontend.S ${out}/embedded_frontend.cpp
    COMMAND ${CMAKE_COMMAND} -DDIST_DIR=${dist} -DOUT_DIR=${out} -DBROTLI=${QUENVALE_BROTLI}
            -P ${QUENVALE_EMBED_FRONTEND_MODULE}
    DEPENDS ${stamp} ${QUENVALE_EMBED_FRONTEND_MODULE}
    COMMENT "Compressing and embedding the front end"
    VERBATIM)
  target_sources(${target} PRIVATE ${out}/embedded_frontend.S ${out}/embedded_frontend.cpp)
endfunction()
