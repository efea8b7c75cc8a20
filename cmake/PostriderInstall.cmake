# What `cmake --install` puts in place for programs that use the component: the shared
# library, its public headers, a CMake package (find_package(Postrider)) and postrider.pc.
include(CMakePackageConfigHelpers)

set(POSTRIDER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Postrider)

install(TARGETS larkpost_shared EXPORT PostriderTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(_h ${POSTRIDER_PUBLIC_HEADERS})
  install(FILES ${LARKPOST_SOURCE_DIR}/${_h} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/postrider)
endforeach()

install(EXPORT PostriderTargets NAMESPACE Postrider:: DESTINATION ${POSTRIDER_CMAKE_DIR})
configure_package_config_file(${LARKPOST_SOURCE_DIR}/cmake/PostriderConfig.cmake.in
  ${LARKPOST_BINARY_DIR}/PostriderConfig.cmake
  INSTALL_DESTINATION ${POSTRIDER_CMAKE_DIR})
# 1.x programs keep working with any later 1.y: the SONAME changes with the major version.
write_basic_package_version_file(${LARKPOST_BINARY_DIR}/PostriderConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${LARKPOST_BINARY_DIR}/PostriderConfig.cmake ${LARKPOST_BINARY_DIR}/PostriderConfigVersion.cmake
  DESTINATION ${POSTRIDER_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so one file serves every install prefix
# (a package under /usr, a test prefix, a relocated tree).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(POSTRIDER_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(POSTRIDER_PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
  set(POSTRIDER_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  file(RELATIVE_PATH _up ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(POSTRIDER_PC_PREFIX "\${pcfiledir}/${_up}")
  set(POSTRIDER_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(POSTRIDER_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${LARKPOST_SOURCE_DIR}/cmake/postrider.pc.in ${LARKPOST_BINARY_DIR}/postrider.pc @ONLY)
install(FILES ${LARKPOST_BINARY_DIR}/postrider.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
