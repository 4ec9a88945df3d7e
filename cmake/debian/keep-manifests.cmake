# cpack, before its install into the staging folder: the install manifests the build tree has
# now, kept for restore-manifests.cmake (both scripts run in the same cpack process).
file(GLOB KEZ_MANIFESTS_BEFORE "${CPACK_KEZ_BUILD_DIR}/install_manifest*.txt")
foreach(manifest IN LISTS KEZ_MANIFESTS_BEFORE)
  file(READ "${manifest}" "KEZ_MANIFEST_TEXT_${manifest}")
endforeach()
