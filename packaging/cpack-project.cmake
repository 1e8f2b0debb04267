# Read by cpack for each generator. A Debian package installs under /usr
# with its configuration in /etc: a build directory configured for another
# prefix (the default preset's /usr/local) would make a package whose files
# and compiled-in paths are elsewhere, so it is refused.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_KIT_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "this build directory installs into ${CPACK_KIT_INSTALL_PREFIX}; "
    "build the Debian package with packaging/build-deb.sh (prefix /usr)")
endif()
