# Package.cmake: what `cmake --install` leaves for module authors besides the
# targets themselves: the CMake package (TintpickConfig.cmake, its version
# file and the exported targets) and the pkg-config file. Both find
# everything relative to where they are installed, so an install with
# `--prefix P` works wherever P is.

include(CMakePackageConfigHelpers)

set(TINTPICK_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tintpick)

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/TintpickConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/TintpickConfig.cmake
  INSTALL_DESTINATION ${TINTPICK_CMAKE_INSTALL_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR TINTPICK_MODULE_INSTALL_DIR)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/package/TintpickConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/TintpickConfig.cmake
  ${PROJECT_BINARY_DIR}/package/TintpickConfigVersion.cmake
  DESTINATION ${TINTPICK_CMAKE_INSTALL_DIR} COMPONENT Development)
install(EXPORT TintpickTargets NAMESPACE Tintpick::
  DESTINATION ${TINTPICK_CMAKE_INSTALL_DIR} COMPONENT Development)

file(RELATIVE_PATH TINTPICK_PC_TO_PREFIX
  /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" TINTPICK_PC_TO_PREFIX "${TINTPICK_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/tintpick-host.pc.in
  ${PROJECT_BINARY_DIR}/package/tintpick-host.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/tintpick-host.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
