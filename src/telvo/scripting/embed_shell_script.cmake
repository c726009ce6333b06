# cmake -DJS_FILE=<script> -DJS_NAME=<name it runs under> -DSYMBOL=<C++ name>
#       -DOUTPUT=<source> -P embed_shell_script.cmake
#
# Writes a C++ source that defines telvo::shell_scripts::<SYMBOL>, a JSFile
# whose source is the script's bytes as they are (followed by a NUL, which
# the length leaves out). The bytes are written as character escapes, so
# that no text in a script can end the literal early.

file(READ "${JS_FILE}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
# Sixteen bytes to a line.
string(REGEX REPLACE "(................................)" "\\1\n    " hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${JS_NAME} by embed_shell_script.cmake at build time.
#include \"telvo/scripting/shell_scripts.h\"

namespace telvo::shell_scripts {
namespace {

const char ${SYMBOL}Source[${byte_count} + 1] = {
    ${bytes}'\\0'};

}  // namespace

const JSFile ${SYMBOL} = {\"${JS_NAME}\", StringData(${SYMBOL}Source, ${byte_count})};

}  // namespace telvo::shell_scripts
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
