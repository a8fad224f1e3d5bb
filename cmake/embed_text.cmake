# Writes OUTPUT, a C++ source defining probe::page_assets::SYMBOL as the verbatim text of INPUT.
# Run at build time (cmake -P) so an edited stylesheet or script is picked up by an ordinary rebuild.
file(READ "${INPUT}" content)
string(FIND "${content}" ")asset\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string terminator )asset\"")
endif()
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT}; edit that file instead.\n"
  "#include \"probe/page_assets.h\"\n"
  "namespace probe::page_assets {\n"
  "extern const std::string_view ${SYMBOL};\n"
  "const std::string_view ${SYMBOL} = R\"asset(${content})asset\";\n"
  "}  // namespace probe::page_assets\n")
