# Writes the file INPUT as a NUL-terminated C string named SYMBOL into OUTPUT, at build time.
# With CORE set, the line "// @bridge-core@" of INPUT is replaced by the text of that file first.
file(READ "${INPUT}" text)
if(DEFINED CORE)
  file(READ "${CORE}" core)
  string(REPLACE "  // @bridge-core@\n" "${core}" text "${text}")
endif()
file(WRITE "${OUTPUT}.src" "${text}")
file(READ "${OUTPUT}.src" content HEX)
file(REMOVE "${OUTPUT}.src")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE "${OUTPUT}.tmp" "extern \"C\" const unsigned char ${SYMBOL}[] = {${bytes}0x00};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
