# Turns the page into a C++ source with a byte array, so the executable needs
# no file beside it. Run with -DINPUT=… -DOUTPUT=….
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('[^']+',){32})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from src/ui/page/index.html; do not edit.
namespace velmora::ui::embedded {
extern const char kPageHTML[];
extern const unsigned long kPageHTMLSize;
const char kPageHTML[] = {
${bytes}
'\\0'};
const unsigned long kPageHTMLSize = ${size};
}  // namespace velmora::ui::embedded
")
