# Turns the encoded descriptor set INPUT into a C++ source OUTPUT that defines it as a byte array,
# so the executable carries the schema it serves through reflection without reading any file.
# Usage: cmake -DINPUT=<set.pb> -DOUTPUT=<file.cpp> -P embed_descriptor_set.cmake
file(READ "${INPUT}" hex HEX)
file(SIZE "${INPUT}" size)
# 64 bytes per line of the string literal; every byte becomes a \xHH escape.
string(REPEAT "[0-9a-f][0-9a-f]" 64 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
string(REGEX REPLACE "\n$" "" hex "${hex}")
string(REPLACE "\n" "\"\n    \"" hex "${hex}")
file(WRITE "${OUTPUT}.tmp"
     "// Generated at build time from the served schema files; do not edit.\n"
     "#include <cstddef>\n\n"
     "namespace kelvarin::proto::detail {\n\n"
     "extern const unsigned char kServedDescriptorSetData[];\n"
     "extern const std::size_t kServedDescriptorSetSize;\n\n"
     "// The array also holds the literal's terminating zero byte, which is not part of the set.\n"
     "alignas(8) const unsigned char kServedDescriptorSetData[] =\n"
     "    \"${hex}\";\n"
     "const std::size_t kServedDescriptorSetSize = ${size};\n\n"
     "}  // namespace kelvarin::proto::detail\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
