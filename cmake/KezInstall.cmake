# What `cmake --install` and cpack put under the prefix: the program and its two tools, libkez,
# libcxxkez with its headers and pkg-config file, and the GStreamer plug-in module. Every
# resource the program loads is compiled into it (GResources), so nothing else is needed.
#
# Relocatable: programs and libraries find the libraries relative to themselves ($ORIGIN), the
# pkg-config file finds the prefix relative to itself, and nothing installed names the build
# folder. `cmake --install` installs what is built: build first (no dependency on "all", so that
# a package of the program needs only the program's targets built).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install)

file(RELATIVE_PATH kez_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
# The GStreamer plug-in module beside GStreamer's own when the prefix is the system's; the
# program itself registers the same elements from libkez and needs no plug-in path.
set(KEZ_INSTALL_GST_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/gstreamer-1.0)

foreach(program zuna zuna-settings zuna-dde)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${kez_bin_to_lib}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(TARGET kez)
  install(TARGETS kez LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

if(TARGET cxxkez)
  set_target_properties(cxxkez PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS cxxkez LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The binding's public headers: the hand-written base and the generated classes (the
  # implementation's own headers stay in the build).
  install(FILES ${KEZ_SOURCE_ROOT}/binding/cxxkezbase.h ${KEZ_SOURCE_ROOT}/binding/cxxkezwaker.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cxxkez)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/generated/cxxkez/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cxxkez FILES_MATCHING PATTERN "*.h")
  set(CXXKEZ_PC_PRIVATE_FLAGS "")
  if(KEZ_SANITIZE)
    # Both libraries are instrumented; a program linking them needs the runtimes too.
    set(CXXKEZ_PC_PRIVATE_FLAGS "-fsanitize=address,undefined ")
  endif()
  file(RELATIVE_PATH CXXKEZ_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" CXXKEZ_PC_TO_PREFIX "${CXXKEZ_PC_TO_PREFIX}")
  configure_file(${KEZ_SOURCE_ROOT}/binding/cxxkez-installed.pc.in
    ${CMAKE_BINARY_DIR}/install/cxxkez.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/install/cxxkez.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

if(TARGET gstkez)
  install(TARGETS gstkez LIBRARY DESTINATION ${KEZ_INSTALL_GST_PLUGINDIR})
endif()

# The package's documentation: Debian's copyright file and the changelog, compressed as Debian
# wants it (gzip -9n: no name or time in the header, so the same text gives the same bytes).
install(FILES ${KEZ_SOURCE_ROOT}/cmake/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
execute_process(COMMAND gzip -9nc ${KEZ_SOURCE_ROOT}/cmake/debian/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/install/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${KEZ_SOURCE_ROOT}/cmake/debian/changelog)
install(FILES ${CMAKE_BINARY_DIR}/install/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package (cpack -G DEB; scripts/package.sh makes one from a release build): always
# for /usr, stripped, its library dependencies computed by dpkg-shlibdeps. GStreamer's plug-ins
# are loaded by name at run time, so they are named here.
set(CPACK_PACKAGE_NAME zuna)
set(CPACK_PACKAGE_VENDOR BRASOLIN)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "video calls, presence and chat over SIP")
# The synopsis above comes first; cpack indents these lines and marks the empty one.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Zuna is a desktop client for video calls over SIP. It signs in
to your organisation's server, shows your contacts and whether they are
available, and makes and answers video and voice calls, with chat beside them.

The package also holds the framework's libraries (libkez, and libcxxkez with
its headers and pkg-config file) and its GStreamer elements as a plug-in.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "BRASOLIN Zuna developers <zuna@brasolin.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-x, hicolor-icon-theme")
# The libraries are in ldconfig's folders: its trigger runs once after the install.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KEZ_SOURCE_ROOT}/cmake/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
