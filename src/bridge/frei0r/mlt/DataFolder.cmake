# Makes an MLT data folder for the build tree: the system's data folder
# (SYSTEM) seen through symbolic links, with the bridge's description added
# under frei0r/ and its entry appended to frei0r/resolution_scale.yml.
# Point MLT_DATA at OUT to use it. Run with
#   cmake -DSYSTEM=... -DOUT=... -DDESCRIPTION=... -DSCALE_ENTRY=... -P DataFolder.cmake

file(REMOVE_RECURSE "${OUT}.new")
file(MAKE_DIRECTORY "${OUT}.new/frei0r")
file(GLOB entries RELATIVE "${SYSTEM}" "${SYSTEM}/*")
foreach(entry IN LISTS entries)
  if(NOT entry STREQUAL "frei0r")
    file(CREATE_LINK "${SYSTEM}/${entry}" "${OUT}.new/${entry}" SYMBOLIC)
  endif()
endforeach()
file(GLOB entries RELATIVE "${SYSTEM}/frei0r" "${SYSTEM}/frei0r/*")
foreach(entry IN LISTS entries)
  if(NOT entry STREQUAL "resolution_scale.yml")
    file(CREATE_LINK "${SYSTEM}/frei0r/${entry}" "${OUT}.new/frei0r/${entry}" SYMBOLIC)
  endif()
endforeach()
set(scale "")
if(EXISTS "${SYSTEM}/frei0r/resolution_scale.yml")
  file(READ "${SYSTEM}/frei0r/resolution_scale.yml" scale)
endif()
file(READ "${SCALE_ENTRY}" entry)
file(WRITE "${OUT}.new/frei0r/resolution_scale.yml" "${scale}\n${entry}")
get_filename_component(name "${DESCRIPTION}" NAME)
file(COPY_FILE "${DESCRIPTION}" "${OUT}.new/frei0r/${name}")
# Replaced whole, so a reader never sees half a folder.
file(REMOVE_RECURSE "${OUT}")
file(RENAME "${OUT}.new" "${OUT}")
