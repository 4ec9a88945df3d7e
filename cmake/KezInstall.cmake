# What `cmake --install` and cpack put under the prefix, in two components (two Debian
# packages): "program" (zuna) holds the program and its two tools, the framework's libraries,
# their GStreamer plug-in module, the desktop files, the manual pages and the documentation;
# "dev" (zuna-dev) holds the binding's headers, its pkg-config file and the libraries' links
# for the linker. Every resource the program loads is compiled into it (GResources).
#
# The libraries are the program's own (Debian's layout for an application's private
# libraries): in <libdir>/zuna, found through the run path, outside ldconfig's folders, so the
# package needs no soname-named library packages, no shlibs file and no ldconfig run. Their
# interface changes with the program, and nothing but the program and programs built against
# zuna-dev of the same version uses them.
#
# The plug-in module is for GStreamer's tools (GST_PLUGIN_PATH=<libdir>/zuna/gstreamer-1.0
# gst-inspect-1.0 ...): in a folder of the program's own, which no GStreamer program searches
# unless told to. The program itself registers the same elements from libkez at start-up and
# loads no plug-in file; only that registration adds the engine's device provider, which hides
# GStreamer's own sound providers.
#
# Relocatable: programs and libraries find the libraries relative to themselves ($ORIGIN), the
# pkg-config file finds the prefix relative to itself, and nothing installed names the build or
# the source folder. `cmake --install` installs what is built: build first (no dependency on
# "all", so that a package of the program needs only the program's targets built).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install)

# Debian's multiarch folder whatever the prefix (ld.so and pkg-config search it under
# /usr/local as under /usr), so an install of any build is laid out as the package is.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(KEZ_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(KEZ_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
endif()
set(KEZ_INSTALL_PRIVATE_LIBDIR ${KEZ_INSTALL_LIBDIR}/zuna)
set(KEZ_INSTALL_GST_PLUGINDIR ${KEZ_INSTALL_PRIVATE_LIBDIR}/gstreamer-1.0)
file(RELATIVE_PATH kez_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${KEZ_INSTALL_PRIVATE_LIBDIR})

foreach(program zuna zuna-settings zuna-dde)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${kez_bin_to_lib}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
  endif()
endforeach()

if(TARGET kez)
  install(TARGETS kez LIBRARY DESTINATION ${KEZ_INSTALL_PRIVATE_LIBDIR} COMPONENT program
    NAMELINK_COMPONENT dev)
endif()

if(TARGET cxxkez)
  set_target_properties(cxxkez PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS cxxkez LIBRARY DESTINATION ${KEZ_INSTALL_PRIVATE_LIBDIR} COMPONENT program
    NAMELINK_COMPONENT dev)
  # The binding's public headers: the hand-written base and the generated classes (the
  # implementation's own headers stay in the build).
  install(FILES ${KEZ_SOURCE_ROOT}/binding/cxxkezbase.h ${KEZ_SOURCE_ROOT}/binding/cxxkezwaker.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cxxkez COMPONENT dev)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/generated/cxxkez/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cxxkez COMPONENT dev FILES_MATCHING PATTERN "*.h")
  set(CXXKEZ_PC_PRIVATE_FLAGS "")
  if(KEZ_SANITIZE)
    # Both libraries are instrumented; a program linking them needs the runtimes too.
    set(CXXKEZ_PC_PRIVATE_FLAGS "-fsanitize=address,undefined ")
  endif()
  # In pkg-config's own folder; the libraries it names are in the private folder, which the
  # program built against them finds through its run path.
  file(RELATIVE_PATH CXXKEZ_PC_TO_PREFIX /${KEZ_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" CXXKEZ_PC_TO_PREFIX "${CXXKEZ_PC_TO_PREFIX}")
  configure_file(${KEZ_SOURCE_ROOT}/binding/cxxkez-installed.pc.in
    ${CMAKE_BINARY_DIR}/install/cxxkez.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/install/cxxkez.pc
    DESTINATION ${KEZ_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endif()

if(TARGET gstkez)
  install(TARGETS gstkez LIBRARY DESTINATION ${KEZ_INSTALL_GST_PLUGINDIR} COMPONENT program)
endif()

# The manual pages of the program and its tools, compressed as Debian wants them.
foreach(page zuna.1 zuna-settings.1 zuna-dde.1)
  execute_process(COMMAND gzip -9nc ${KEZ_SOURCE_ROOT}/docs/man/${page}
    OUTPUT_FILE ${CMAKE_BINARY_DIR}/install/${page}.gz COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${KEZ_SOURCE_ROOT}/docs/man/${page})
  install(FILES ${CMAKE_BINARY_DIR}/install/${page}.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
endforeach()

# Each package's documentation: Debian's copyright file and the changelog, compressed as Debian
# wants it (gzip -9n: no name or time in the header, so the same text gives the same bytes).
execute_process(COMMAND gzip -9nc ${KEZ_SOURCE_ROOT}/cmake/debian/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/install/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${KEZ_SOURCE_ROOT}/cmake/debian/changelog)
foreach(component program dev)
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/zuna)
  if(component STREQUAL "dev")
    set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/zuna-dev)
  endif()
  install(FILES ${KEZ_SOURCE_ROOT}/cmake/debian/copyright ${CMAKE_BINARY_DIR}/install/changelog.gz
    DESTINATION ${docdir} COMPONENT ${component})
endforeach()

# The Debian packages (cpack -G DEB; scripts/package.sh makes them from a release build):
# always for /usr, stripped, their library dependencies computed by dpkg-shlibdeps.
# GStreamer's plug-ins are loaded by name at run time, so they are named here. Nothing is in
# ldconfig's folders, so there is no ldconfig trigger and no maintainer script.
set(CPACK_PACKAGE_NAME zuna)
set(CPACK_PACKAGE_VENDOR BRASOLIN)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The maintainer of the packages: the team named in the changelog's trailer and the copyright
# file.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "BRASOLIN Zuna developers <zuna@brasolin.com>")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME zuna)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION net)
# The first line is the synopsis; cpack indents the others and marks the empty one.
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "video calls, presence and chat over SIP
Zuna is a desktop client for video calls over SIP. It signs in
to your organisation's server, shows your contacts and whether they are
available, and makes and answers video and voice calls, with chat beside them.

The package also holds the program's own libraries (libkez and libcxxkez)
and its GStreamer elements as a plug-in for GStreamer's tools.")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS
  "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-x, hicolor-icon-theme")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME zuna-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "development files of Zuna's C++ binding
The headers of libcxxkez, the C++ binding of the Zuna framework, and its
pkg-config file (cxxkez), for building programs against the libraries that
the zuna package installs. Programs built with it find the libraries through
their run path.")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "zuna (= ${PROJECT_VERSION})")

# cpack runs the build's install script, which leaves install_manifest*.txt in the build
# tree; a package run puts back what an install had left there and removes the rest.
set(CPACK_KEZ_BUILD_DIR ${CMAKE_BINARY_DIR})
set(CPACK_INSTALL_SCRIPTS ${KEZ_SOURCE_ROOT}/cmake/debian/keep-manifests.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${KEZ_SOURCE_ROOT}/cmake/debian/restore-manifests.cmake)
include(CPack)
