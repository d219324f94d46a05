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
    install(TARGETS qmwin32 LIBRARY DESTINATION ${ORVO_INSTALL_LIBDIR})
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

# The lintian tags this package carries on purpose, each with its reason.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME orvo)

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

# One manual page per program, compressed the same way (man reads them as they are).
set(orvo_man_pages orvo32.1 orvo-record.1 orvo-convert.1 qmtool.1 emu51.1 kxqmusb.8)
set(orvo_man_outputs)
foreach(page IN LISTS orvo_man_pages)
    set(page_gz ${CMAKE_BINARY_DIR}/packaging/man/${page}.gz)
    add_custom_command(OUTPUT ${page_gz}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/man
        COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/man/${page} > ${page_gz}
        DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/${page})
    list(APPEND orvo_man_outputs ${page_gz})
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
    install(FILES ${page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(orvo_man_pages ALL DEPENDS ${orvo_man_outputs})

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

# cpack packs what the build tree holds, and a tree built for the recorder alone (scripts/run.sh)
# lacks the tools: so cpack first brings every packaged file up to date. Only the packaged
# targets, not the tests and benchmarks that the whole build would take.
set(orvo_packaged_targets orvo_changelog orvo_man_pages)
foreach(target IN LISTS orvo_programs ITEMS kxqmusb qmwin32)
    if(TARGET ${target})
        list(APPEND orvo_packaged_targets ${target})
    endif()
endforeach()
add_custom_target(orvo_packaged DEPENDS ${orvo_packaged_targets})
set(CPACK_INSTALL_COMMANDS "${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target orvo_packaged")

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
# The shlibs file tells packages that link the module library which version of this package
# they need.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The maintainer scripts create the daemon's account with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# The triggers file runs ldconfig for the module library in the system's library directory.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm ${CMAKE_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
