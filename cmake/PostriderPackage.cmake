# `cpack -G DEB` in the build folder: one Debian package with the library, its headers and
# CMake/pkg-config files, postrider and the window program. Only for the top project, so a
# project that adds this one as a subdirectory keeps its own packaging.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME larkpost)
set(CPACK_PACKAGE_VENDOR "Lark Post")
set(CPACK_PACKAGE_CONTACT "Lark Post developers <larkpost@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SMTP mail sender component for Qt 6, postrider and the Lark Post window")
set(CPACK_PACKAGE_DESCRIPTION
  "libpostrider is an embeddable SMTP client for Qt 6 programs (clsPostrider), with headers,\n\
a CMake package and a pkg-config file. postrider sends mail from the command line; Lark Post\n\
is a small desktop program that does the same from one window.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
# Dependencies come from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# GetContentType looks types up in the shared MIME database.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "shared-mime-info")
# Building a program against the headers needs Qt's own development files.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qt6-base-dev")
include(CPack)
