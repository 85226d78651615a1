# The Debian package: `cpack -G DEB` in the build folder (or
# `cpack --config BUILD/CPackConfig.cmake`) after a build. Programs go to
# /usr/bin; the window adds its own install rules (program, .desktop file,
# icons) beside its target.
include(GNUInstallDirs)

install(TARGETS norwenctl norwen-publish RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norwen-launcher)
set(CPACK_PACKAGE_VENDOR "Norwen")
set(CPACK_PACKAGE_CONTACT "Norwen launcher team <launcher@${NORWEN_WEBHOST}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Installs, updates and starts the Norwen game client")
set(CPACK_PACKAGE_DESCRIPTION "The Norwen launcher window (norwen-launcher), its commands \
without a window (norwenctl) and the publisher's release tool (norwen-publish).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${NORWEN_WEBHOST}/")
# Run-time libraries of Debian 12, named here rather than found by
# dpkg-shlibdeps so that the list is reviewed with the code. The HTTPS
# client reads Debian's root certificates; the opener runs xdg-open.
string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6 (>= 2.36)"
  "libstdc++6 (>= 12)"
  "libcurl4 (>= 7.88)"
  "libssl3 (>= 3.0)"
  "libsimdjson14"
  "libicu72"
  "libwebkit2gtk-4.1-0"
  "libgtk-3-0"
  "libbrotli1"
  "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")

include(CPack)
