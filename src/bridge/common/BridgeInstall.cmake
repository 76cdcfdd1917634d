# Helpers for the bridges that live in an application's plug-in folder.
#
# Each bridge finds the effect module through the one-line file
# `tintpick-module-path` beside it (ModuleLocation.h). In the build tree it
# names the build's Tintpick.so; an install writes it anew beside the
# installed bridge, naming the installed module relative to that folder.

# Writes DIR/tintpick-module-path naming the build tree's module.
function(tintpick_build_module_path dir)
  file(RELATIVE_PATH module ${dir} ${PROJECT_BINARY_DIR}/Tintpick.so)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/tintpick-module-path "${module}\n")
endfunction()

# The folder to install a bridge into: the folder the cache variable
# VARIABLE names when it is set (absolute, or under the prefix), else the
# application's own folder APP_DIR (as its pkg-config file gives it)
# moved from the application's prefix APP_PREFIX to ours, so that
# `--prefix /usr` installs where Debian's application looks.
function(tintpick_bridge_destination out variable app_dir app_prefix)
  if(NOT "${${variable}}" STREQUAL "")
    set(${out} "${${variable}}" PARENT_SCOPE)
    return()
  endif()
  file(RELATIVE_PATH under_prefix "${app_prefix}" "${app_dir}")
  set(${out} "${under_prefix}" PARENT_SCOPE)
endfunction()

# At install time: writes tintpick-module-path into the installed bridge's
# folder DESTINATION (absolute, or under the prefix) and says where the
# bridge went: FOUND when the application reads that folder (it is
# READS, or the cache variable VARIABLE chose it), else ELSEWHERE, which
# says how to make the application read it. @FOLDER@ in either stands for
# the folder, @PARENT@ for the folder it is in.
function(tintpick_install_module_path destination variable reads found elsewhere)
  set(chosen OFF)
  if(NOT "${${variable}}" STREQUAL "")
    set(chosen ON)
  endif()
  install(CODE "
    set(folder \"${destination}\")
    if(NOT IS_ABSOLUTE \"\${folder}\")
      set(folder \"\${CMAKE_INSTALL_PREFIX}/\${folder}\")
    endif()
    set(module \"\${CMAKE_INSTALL_PREFIX}/${TINTPICK_MODULE_INSTALL_DIR}/Tintpick.so\")
    file(RELATIVE_PATH relative \"\${folder}\" \"\${module}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${folder}\")
    file(WRITE \"\$ENV{DESTDIR}\${folder}/tintpick-module-path\" \"\${relative}\\n\")
    string(FIND \"\${folder}/\" \"${reads}/\" at)
    if(${chosen} OR at EQUAL 0)
      set(text [==[${found}]==])
    else()
      set(text [==[${elsewhere}]==])
    endif()
    get_filename_component(parent \"\${folder}\" DIRECTORY)
    string(REPLACE \"@FOLDER@\" \"\${folder}\" text \"\${text}\")
    string(REPLACE \"@PARENT@\" \"\${parent}\" text \"\${text}\")
    message(STATUS \"\${text}\")
  ")
endfunction()
