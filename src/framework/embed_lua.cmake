# Turns a Lua file into a C++ source that holds its text:
#   cmake -DINPUT=<file.lua> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -P embed_lua.cmake
file(READ ${INPUT} text)
string(FIND "${text}" ")trel_lua\"" clash)
if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${INPUT} holds the raw-string delimiter")
endif()
get_filename_component(name ${INPUT} NAME)
file(WRITE ${OUTPUT}.tmp
     "// Generated from ${name}; edit that file.\n"
     "namespace trel::love {\n"
     "extern const char *const ${SYMBOL};\n"
     "const char *const ${SYMBOL} = R\"trel_lua(${text})trel_lua\";\n"
     "} // namespace trel::love\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
