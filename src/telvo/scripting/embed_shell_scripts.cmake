# The shell-helper scripts: each src/telvo/shell/<name>.js becomes, at build
# time, a generated source that defines the JSFile shell_scripts::<symbol>
# (shell_scripts.h) holding its text. A change to a script regenerates and
# recompiles that one source. Included from src/telvo/CMakeLists.txt once
# telvo_scripting is declared.

set(telvo_shell_scripts
    "assert:assertJs" "types:typesJs" "utils:utilsJs" "utils_sh:utilsShJs" "db:dbJs"
    "telvo:telvoJs" "mr:mrJs" "query:queryJs" "collection:collectionJs" "batch_api:batchApiJs")
set(telvo_shell_scripts_out "${CMAKE_CURRENT_BINARY_DIR}/shell_scripts")
set(telvo_shell_scripts_sources "")
foreach(entry IN LISTS telvo_shell_scripts)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 base)
  list(GET parts 1 symbol)
  set(js "${CMAKE_CURRENT_SOURCE_DIR}/shell/${base}.js")
  set(out "${telvo_shell_scripts_out}/${base}_js.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" -DJS_FILE=${js} -DJS_NAME=src/telvo/shell/${base}.js
            -DSYMBOL=${symbol} -DOUTPUT=${out}
            -P "${CMAKE_CURRENT_SOURCE_DIR}/scripting/embed_shell_script.cmake"
    DEPENDS "${js}" "${CMAKE_CURRENT_SOURCE_DIR}/scripting/embed_shell_script.cmake"
    COMMENT "Embedding src/telvo/shell/${base}.js"
    VERBATIM)
  list(APPEND telvo_shell_scripts_sources "${out}")
endforeach()
target_sources(telvo_scripting PRIVATE ${telvo_shell_scripts_sources})
