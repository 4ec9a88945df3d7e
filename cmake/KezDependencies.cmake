# Dependencies found once for the whole tree; modules link the imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED)
# The distribution's interpreter first: a version manager's shim on PATH costs seconds per
# start, and the build runs the generators some hundreds of times.
if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
if(KEZ_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0>=2.74 gobject-2.0 gthread-2.0 gio-2.0)
pkg_check_modules(GST REQUIRED IMPORTED_TARGET
  gstreamer-1.0>=1.22 gstreamer-base-1.0 gstreamer-app-1.0 gstreamer-audio-1.0
  gstreamer-video-1.0 gstreamer-rtp-1.0)

# Tests see GStreamer's system plug-ins without the reference-only packages of FFmpeg and the
# "ugly" set: their hundreds of features push GLib's quark table past its first block, which
# GLib then drops on purpose and LeakSanitizer reports. A test that needs them (avdec_h264,
# x264enc) sets KEZ_GST_SYSTEM_PLUGINS_FULL as its plug-in path.
pkg_get_variable(KEZ_GST_SYSTEM_PLUGINS_FULL gstreamer-1.0 pluginsdir)
set(KEZ_GST_SYSTEM_PLUGINS ${CMAKE_BINARY_DIR}/gst-system-plugins)
set(kez_reference_only_plugins libgstlibav.so libgsta52dec.so libgstamrnb.so libgstamrwbdec.so
    libgstasf.so libgstcdio.so libgstdvdlpcmdec.so libgstdvdread.so libgstdvdsub.so
    libgstmpeg2dec.so libgstrealmedia.so libgstsid.so libgstx264.so)
file(REMOVE_RECURSE ${KEZ_GST_SYSTEM_PLUGINS})
file(MAKE_DIRECTORY ${KEZ_GST_SYSTEM_PLUGINS})
file(GLOB kez_system_plugins ${KEZ_GST_SYSTEM_PLUGINS_FULL}/*.so)
foreach(plugin IN LISTS kez_system_plugins)
  get_filename_component(plugin_name ${plugin} NAME)
  if(NOT plugin_name IN_LIST kez_reference_only_plugins)
    file(CREATE_LINK ${plugin} ${KEZ_GST_SYSTEM_PLUGINS}/${plugin_name} SYMBOLIC)
  endif()
endforeach()
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
