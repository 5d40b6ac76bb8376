# cmake -DINPUT=file -DOUTPUT=file.cpp -DSYMBOL=name -DHEADER=include/path.h -P EmbedBinary.cmake
# Writes a C++ source holding the input's bytes as zundra::SYMBOL and zundra::SYMBOLSize.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.\n#include \"${HEADER}\"\n\nnamespace zundra {\n\nalignas(8) const unsigned char ${SYMBOL}[] = {\n${bytes}\n};\nconst size_t ${SYMBOL}Size = ${size};\n\n}  // namespace zundra\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
