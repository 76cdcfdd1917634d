# Installs MLT's description of the filter where MLT reads it, at install
# time (so that `cmake --install --prefix P` decides by P), and says what is
# left to do. Run by install(SCRIPT) with DESCRIPTION (the .yml),
# MLT_DATADIR (the cache setting: a folder, absolute or under the prefix;
# empty to decide here) and SHARED (where the bridge's MLT files go in any
# case, under the prefix).
#
# MLT reads a filter's description only from its one data folder
# (MLT_DATA, /usr/share/mlt-7 for Debian's MLT), and a data folder is
# MLT's own, whole: profiles, presets, every module's files. So the
# description goes into PREFIX/share/mlt-7/frei0r/ only when that is an
# MLT data folder (PREFIX is MLT's own prefix, such as /usr), or into the
# folder MLT_DATADIR names; never into a folder made for it alone, which
# MLT_DATA could not point at without losing the rest of MLT.

set(shared "${CMAKE_INSTALL_PREFIX}/${SHARED}")
if(MLT_DATADIR)
  set(data "${MLT_DATADIR}")
  if(NOT IS_ABSOLUTE "${data}")
    set(data "${CMAKE_INSTALL_PREFIX}/${data}")
  endif()
elseif(EXISTS "${CMAKE_INSTALL_PREFIX}/share/mlt-7/profiles"
       OR EXISTS "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/mlt-7/profiles")
  set(data "${CMAKE_INSTALL_PREFIX}/share/mlt-7")
else()
  set(data "")
endif()

if(NOT data)
  message(STATUS "MLT reads the filter's description only from its own data folder, and "
                 "${CMAKE_INSTALL_PREFIX}/share/mlt-7 is none: it is in ${shared}/ for you to "
                 "copy into MLT's frei0r/ folder (/usr/share/mlt-7/frei0r/ for Debian's MLT), "
                 "or install with -DTINTPICK_MLT_DATADIR=/usr/share/mlt-7. Without it MLT "
                 "describes the filter from the plug-in (the mode as free text).")
  return()
endif()

file(INSTALL DESTINATION "${data}/frei0r" TYPE FILE FILES "${DESCRIPTION}")

# The radius's entry in MLT's resolution-scale file, which is MLT's to own
# and so is not written here.
set(scale "${data}/frei0r/resolution_scale.yml")
if(EXISTS "$ENV{DESTDIR}${scale}")
  file(READ "$ENV{DESTDIR}${scale}" text)
elseif(EXISTS "${scale}")
  file(READ "${scale}" text)
else()
  set(text "")
endif()
if(NOT text MATCHES "(^|\n)tintpick[ \t]*:[ \t]*(#[^\n]*)?\n([ \t]+[^\n]*\n)*[ \t]+2[ \t]*:[ \t]*[0-9.]+")
  message(STATUS "${scale} has no entry for tintpick, so previews at a lower resolution sample "
                 "a disc too large for their picture. Add these two lines to it (they are also "
                 "in ${shared}/resolution_scale.yml):\n"
                 "tintpick:\n  2: 1.0")
endif()
