# Writes a C++ source defining `const char* const <SYMBOL>` with the text of <INPUT>.
# Run as: cmake -DINPUT=… -DOUTPUT=… -DSYMBOL=… -P embed_text.cmake
file(READ ${INPUT} QX_TEXT)
file(WRITE ${OUTPUT}.new "// Generated from ${INPUT}. Do not edit.\n"
  "namespace qx {\nextern const char* const ${SYMBOL};\n"
  "const char* const ${SYMBOL} = R\"qx_text(${QX_TEXT})qx_text\";\n}\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
