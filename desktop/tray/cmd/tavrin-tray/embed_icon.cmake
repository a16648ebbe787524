# Writes INPUT as a C++ byte array to OUTPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from the tray icon; do not edit.\n#include \"tray_icon_png.h\"\n\n"
  "const unsigned char trayIcon[] = {\n${bytes}\n};\nconst unsigned long trayIconSize = ${size};\n")
