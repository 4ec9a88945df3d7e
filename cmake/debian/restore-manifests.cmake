# cpack, after its install into the staging folder: the build tree's install manifests as they
# were before the package run (see keep-manifests.cmake).
file(GLOB now "${CPACK_KEZ_BUILD_DIR}/install_manifest*.txt")
foreach(manifest IN LISTS now)
  list(FIND KEZ_MANIFESTS_BEFORE "${manifest}" at)
  if(at GREATER -1)
    file(WRITE "${manifest}" "${KEZ_MANIFEST_TEXT_${manifest}}")
  else()
    file(REMOVE "${manifest}")
  endif()
endforeach()
