# The project's version, set once by project() in the top CMakeLists.txt, as a
# generated header (target orvante_version) and as a Windows version resource
# for each DLL and program (orvante_version_resource).
set(ORVANTE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/OrvanteVersion.h.in ${ORVANTE_GENERATED_DIR}/OrvanteVersion.h @ONLY)
add_library(orvante_version INTERFACE)
target_include_directories(orvante_version INTERFACE ${ORVANTE_GENERATED_DIR})

# orvante_version_resource(TARGET DESCRIPTION): on Windows, gives TARGET a
# VERSIONINFO resource with the project's file and product version, the
# description and the original file name. Elsewhere it does nothing.
function(orvante_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    set(ORVANTE_RC_FILE_TYPE VFT_DLL)
    set(ORVANTE_RC_FILE_NAME ${name}.dll)
  else()
    set(ORVANTE_RC_FILE_TYPE VFT_APP)
    set(ORVANTE_RC_FILE_NAME ${name}.exe)
  endif()
  set(ORVANTE_RC_INTERNAL_NAME ${name})
  set(ORVANTE_RC_DESCRIPTION "${description}")
  set(rc ${ORVANTE_GENERATED_DIR}/${target}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/VersionInfo.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
