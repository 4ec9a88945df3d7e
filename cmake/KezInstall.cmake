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

