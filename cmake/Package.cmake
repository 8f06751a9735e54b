# The release package of the Windows build, as `cmake --install` lays it out
# (scripts/release.sh zips it):
#   ORVANTE.dll            the driver, without its debug information, with a
#                          debug link to symbols/ORVANTE.dll.debug
#   INSTALL.md, CHANGELOG.md
#   symbols/               ORVANTE.dll.debug, for reading crash reports
#   docs/                  parameters, the host program and trace tool, the simulator
#   examples/              a parameter file and a tag list
#   tools/                 orvante-host.exe with the test host's NVRegion.dll,
#                          orvante-plcsim.exe, orvante-trace.exe
#   SHA256SUMS             over every other file
if(NOT WIN32)
  return()
endif()

install(TARGETS ORVANTE RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/INSTALL.md ${CMAKE_SOURCE_DIR}/CHANGELOG.md DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/docs/parameters.md ${CMAKE_SOURCE_DIR}/docs/host-cli.md DESTINATION docs)
install(FILES ${CMAKE_SOURCE_DIR}/simulator/README.md DESTINATION docs RENAME simulator.md)
install(FILES ${CMAKE_SOURCE_DIR}/examples/Nerovis.INI ${CMAKE_SOURCE_DIR}/examples/tags.txt DESTINATION examples)
install(TARGETS orvante-host NVRegion orvante-plcsim orvante-trace RUNTIME DESTINATION tools)
install(FILES ${CMAKE_SOURCE_DIR}/package/NVRegion.dll.README.txt DESTINATION tools)

# Last: the debug information of the driver into its own file, the other
# binaries without theirs, and the checksums over the result.
install(CODE "set(ORVANTE_OBJCOPY \"${CMAKE_OBJCOPY}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/PackageFinish.cmake)
