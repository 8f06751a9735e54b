# Run by `cmake --install` after the files of the package are in place
# (cmake/Package.cmake): splits the driver's debug information into
# symbols/ORVANTE.dll.debug and links the DLL to it (keeping the DLL's symbol
# table), strips the tools of debug information and symbols, and writes SHA256SUMS over every file, in
# byte order of the paths.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "package: ${ARGN} failed (${result})")
  endif()
endfunction()

file(MAKE_DIRECTORY "${root}/symbols")
# The debug link is the file name alone with the file's CRC; a debugger finds
# the file beside the DLL, in .debug/ there, or where it is told to look.
run(${ORVANTE_OBJCOPY} --only-keep-debug "${root}/ORVANTE.dll" "${root}/symbols/ORVANTE.dll.debug")
run(${ORVANTE_OBJCOPY} --strip-debug "--add-gnu-debuglink=${root}/symbols/ORVANTE.dll.debug" "${root}/ORVANTE.dll")
foreach(binary orvante-host.exe orvante-plcsim.exe orvante-trace.exe NVRegion.dll)
  run(${ORVANTE_OBJCOPY} --strip-all "${root}/tools/${binary}")
endforeach()

file(GLOB_RECURSE files RELATIVE "${root}" "${root}/*")
list(REMOVE_ITEM files SHA256SUMS)
list(SORT files)
set(sums "")
foreach(f ${files})
  file(SHA256 "${root}/${f}" hash)
  string(APPEND sums "${hash}  ${f}\n")
endforeach()
file(WRITE "${root}/SHA256SUMS" "${sums}")
list(LENGTH files count)
message(STATUS "package: SHA256SUMS over ${count} files")
