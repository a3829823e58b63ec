# What an installation holds for its operator besides the six programs: the
# view client as bin/lensview (tools/viewwalk, which the tests and the demo
# run from testbin/ under its own name), the view-making script as
# bin/lensmkview (scripts/mkview.sh), the host set-up script as
# bin/lensmkhostdata (scripts/mkhostdata.sh), and a systemd unit per server
# (lensd@.service, hoistd@.service) and one for a view's mount
# (lensmount@.service) in lib/systemd/system, naming the installation's own
# programs. The build tree, which can serve as the
# installation, gets the same, its units naming the build tree.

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
