# Writes OUTPUT, a C++ source holding the files FILES (comma-separated) as byte
# arrays, for PageAssets.h. Run as cmake -DOUTPUT=... -DFILES=... -P.

set(types_html "text/html; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")

string(REPLACE "," ";" FILES "${FILES}")
set(arrays "")
set(entries "")
set(n 0)
foreach(file IN LISTS FILES)
  get_filename_component(name ${file} NAME)
  get_filename_component(ext ${file} LAST_EXT)
  string(SUBSTRING "${ext}" 1 -1 ext)
  if(NOT DEFINED types_${ext})
    message(FATAL_ERROR "${file}: no Content-Type known for .${ext}")
  endif()
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR bytes "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(APPEND arrays "const unsigned char kAsset${n}[] = {${hex}};\n")
  string(APPEND entries "    {\"${name}\", \"${types_${ext}}\", kAsset${n}, ${bytes}},\n")
  math(EXPR n "${n} + 1")
endforeach()

file(WRITE ${OUTPUT}.new "// Made by EmbedPage.cmake from src/studio/page/; do not edit.\n"
  "#include \"PageAssets.h\"\n\nnamespace tintpick::studio {\n\nnamespace {\n\n${arrays}\n"
  "const PageAsset kAssets[] = {\n${entries}};\n\n}  // namespace\n\n"
  "std::span<const PageAsset>\nPageAssets()\n{\n    return kAssets;\n}\n\n"
  "}  // namespace tintpick::studio\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
