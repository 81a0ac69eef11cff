# The Debian package of the installed application (make package: CPack's DEB generator). Its
# dependencies on shared libraries are computed by dpkg-shlibdeps from the program itself; the
# packages it needs that no program links are named here: Qt's window-system and image-format
# plug-ins, which Qt loads at run time, and libmpv (libmpv.so.2), which the program loads when it
# first makes a playback engine.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillora)
set(CPACK_PACKAGE_VENDOR "The Quillora developers")
set(CPACK_PACKAGE_CONTACT "The Quillora developers <developers@quillora.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "podcast player for the desktop")
# The long description, in lines that fit a terminal.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Quillora keeps one or more podcast libraries on your machine: the shows you"
  "follow, a queue, a saved list and a list of the episodes you are part-way"
  "through. It adds shows by feed address, from another player's OPML file or"
  "from a podcast directory, downloads episodes for offline listening, shows"
  "their notes, chapters and transcripts, answers the desktop's media keys and"
  "can sync a library between devices.")
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_SOURCE_DIR}/COPYING")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://quillora.app/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libmpv2, qt6-qpa-plugins, qt6-image-formats-plugins")
# Without Qt's Wayland plug-in a Wayland session runs the window through XWayland.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
# The device token lives in the desktop's keyring when one runs.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
