# What `cmake --install` puts where, and the Debian package that `cpack -G DEB` builds from it.
#
# Every path below is relative to the install prefix, and the programs find their help and the
# module library relative to themselves (beside the program, then ../share/orvo and the system's
# library path), so one build serves both /usr/local (cmake --install) and /usr (the package).
include(GNUInstallDirs)

set(orvo_programs orvo32 orvo-record orvo-convert qmtool emu51)
foreach(program IN LISTS orvo_programs)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()
if(TARGET kxqmusb)
    install(TARGETS kxqmusb RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()
if(TARGET qmwin32)
    install(TARGETS qmwin32 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/qmwin32/include/qmwin32.h)
    install(FILES ${CMAKE_SOURCE_DIR}/qmwin32/include/qmwin32.h
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/usbdrv/qmusb/include/qmusb_device.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(FILES ${CMAKE_SOURCE_DIR}/docs/help/orvo-help.html
        DESTINATION ${CMAKE_INSTALL_DATADIR}/orvo)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/orvo32.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/orvo.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

file(GLOB orvo_user_docs ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${orvo_user_docs}
              ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Debian wants the changelog compressed (changelog.gz: the package is its own upstream); gzip -n
# keeps the package reproducible.
set(orvo_changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${orvo_changelog_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/debian/changelog > ${orvo_changelog_gz}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
add_custom_target(orvo_changelog ALL DEPENDS ${orvo_changelog_gz})
install(FILES ${orvo_changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The daemon's service and the udev rule for real modules. The unit names the daemon by its
# installed path, so it is written at install time, when the prefix is final.
if(TARGET kxqmusb)
    install(CODE "
        set(unit_in \"${CMAKE_SOURCE_DIR}/packaging/kxqmusb.service\")
        file(READ \"\${unit_in}\" unit)
        string(REPLACE \"/usr/sbin/kxqmusb\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/kxqmusb\"
               unit \"\${unit}\")
        file(WRITE \"${CMAKE_BINARY_DIR}/packaging/kxqmusb.service\" \"\${unit}\")
    ")
    install(FILES ${CMAKE_BINARY_DIR}/packaging/kxqmusb.service DESTINATION lib/systemd/system)
endif()
file(GLOB orvo_udev_rules ${CMAKE_SOURCE_DIR}/usbdrv/qmusb/*.rules)
if(orvo_udev_rules)
    install(FILES ${orvo_udev_rules} DESTINATION lib/udev/rules.d)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION}.0)
set(CPACK_PACKAGE_VENDOR "The Orvo developers")
set(CPACK_PACKAGE_CONTACT "Orvo developers <developers@orvo-recorder.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "chart recorder for an amperometric sensor meter, with its USB module driver")
set(CPACK_PACKAGE_DESCRIPTION
    "Orvo records sensor current (pA or nM) and probe temperature from an
amperometric meter, over a serial port or through the QM4200 USB acquisition
module. The package holds the recorder, the module API library and its header,
the driver daemon with its systemd unit and udev rule, and command-line tools
for headless recording, file conversion and module service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts create the daemon's account with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# The triggers file runs ldconfig for the module library in the system's library directory.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/postrm
    ${CMAKE_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
