# Makes an MLT data folder for the build tree: the system's data folder
# (SYSTEM) seen through symbolic links, with the bridge's description added
# under frei0r/ and its entry appended to frei0r/resolution_scale.yml.
# Point MLT_DATA at OUT to use it. Run with
#   cmake -DSYSTEM=... -DOUT=... -DDESCRIPTION=... -DSCALE_ENTRY=... -P DataFolder.cmake

# Links every entry of the folder FROM into the folder TO, but EXCEPT.
function(link_entries from to except)
  file(GLOB entries RELATIVE "${from}" "${from}/*")
  foreach(entry IN LISTS entries)
    if(NOT entry STREQUAL except)
      file(CREATE_LINK "${from}/${entry}" "${to}/${entry}" SYMBOLIC)
    endif()
  endforeach()
endfunction()

file(REMOVE_RECURSE "${OUT}.new")
file(MAKE_DIRECTORY "${OUT}.new/frei0r")
link_entries("${SYSTEM}" "${OUT}.new" "frei0r")
link_entries("${SYSTEM}/frei0r" "${OUT}.new/frei0r" "resolution_scale.yml")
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
