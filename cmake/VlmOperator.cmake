# What an installation holds for its operator besides the programs of cmd/: the
# view client as bin/lensview (tools/viewwalk, which the tests and the demo
# run from testbin/ under its own name), the view-making script as
# bin/lensmkview (scripts/mkview.sh), the host set-up script as
# bin/lensmkhostdata (scripts/mkhostdata.sh), and a systemd unit per server
# (lensd@.service, hoistd@.service) and one for a view's mount
# (lensmount@.service) in lib/systemd/system, naming the installation's own
# programs, and the manual pages in share/man. The build tree, which can
# serve as the installation, gets the same, its units naming the build tree.

set(_vlm_units lensd@.service hoistd@.service lensmount@.service)

add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/bin/lensview
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin
                   COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:viewwalk> ${CMAKE_BINARY_DIR}/bin/lensview
                   DEPENDS viewwalk $<TARGET_FILE:viewwalk>
                   VERBATIM)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/bin/lensmkview
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin
                   COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/scripts/mkview.sh ${CMAKE_BINARY_DIR}/bin/lensmkview
                   DEPENDS ${CMAKE_SOURCE_DIR}/scripts/mkview.sh
                   VERBATIM)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/bin/lensmkhostdata
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin
                   COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/scripts/mkhostdata.sh ${CMAKE_BINARY_DIR}/bin/lensmkhostdata
                   DEPENDS ${CMAKE_SOURCE_DIR}/scripts/mkhostdata.sh
                   VERBATIM)
add_custom_target(operator_tools ALL DEPENDS ${CMAKE_BINARY_DIR}/bin/lensview ${CMAKE_BINARY_DIR}/bin/lensmkview
                                             ${CMAKE_BINARY_DIR}/bin/lensmkhostdata)

# A manual page per reference page (docs/ref), made by a small awk script:
# the users' commands in section 1, the servers and the administrator's
# set-up in section 8; in share/man of the build tree and the installation.
find_program(VLM_AWK NAMES awk mawk gawk REQUIRED)
set(_vlm_man_pages lensview:1 lensmount:1 lensmkview:1 lensswitch:1 lensd:8 hoistd:8 lensexport:8 lensmkhostdata:8)
set(_vlm_man_files)
foreach(_page ${_vlm_man_pages})
  string(REPLACE ":" ";" _parts ${_page})
  list(GET _parts 0 _name)
  list(GET _parts 1 _sec)
  set(_out ${CMAKE_BINARY_DIR}/share/man/man${_sec}/${_name}.${_sec})
  add_custom_command(OUTPUT ${_out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share/man/man${_sec}
                     COMMAND ${VLM_AWK} -v section=${_sec} -v out=${_out} -f ${CMAKE_SOURCE_DIR}/cmake/md2man.awk
                             ${CMAKE_SOURCE_DIR}/docs/ref/${_name}.md
                     DEPENDS ${CMAKE_SOURCE_DIR}/cmake/md2man.awk ${CMAKE_SOURCE_DIR}/docs/ref/${_name}.md
                     VERBATIM)
  list(APPEND _vlm_man_files ${_out})
  install(FILES ${_out} DESTINATION share/man/man${_sec})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${_vlm_man_files})

set(VLM_PREFIX ${CMAKE_BINARY_DIR})
foreach(_unit ${_vlm_units})
  configure_file(${CMAKE_SOURCE_DIR}/scripts/systemd/${_unit}.in ${CMAKE_BINARY_DIR}/lib/systemd/system/${_unit} @ONLY)
endforeach()

install(PROGRAMS $<TARGET_FILE:viewwalk> DESTINATION bin RENAME lensview)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/mkview.sh DESTINATION bin RENAME lensmkview)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/mkhostdata.sh DESTINATION bin RENAME lensmkhostdata)
# The units name the prefix the tree is installed into, known only then.
install(CODE "
  set(VLM_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  foreach(_unit ${_vlm_units})
    configure_file(\"${CMAKE_SOURCE_DIR}/scripts/systemd/\${_unit}.in\"
                   \"${CMAKE_BINARY_DIR}/installed-units/\${_unit}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
         FILES \"${CMAKE_BINARY_DIR}/installed-units/\${_unit}\")
  endforeach()
")
