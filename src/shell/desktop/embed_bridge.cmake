# Writes the bridge script INPUT, with the text of CORE pasted in at its "// @bridge-core@" line,
# into the header OUTPUT as the NUL-terminated byte array qvn::SYMBOL (UTF-8 text). Run at build time.
file(READ "${INPUT}" text)
file(READ "${CORE}" core)
string(REPLACE "  // @bridge-core@\n" "${core}" text "${text}")
file(WRITE "${OUTPUT}.src" "${text}")
file(READ "${OUTPUT}.src" content HEX)
file(REMOVE "${OUTPUT}.src")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE "${OUTPUT}.tmp" "// Written by the build from ${INPUT} and the shared bridge core.\n#pragma once\nnamespace qvn {\ninline constexpr unsigned char ${SYMBOL}[] = {${bytes}0x00};\n}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
