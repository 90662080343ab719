# Installation: the program folder, the desktop entries and icons, and the Debian package.
#
# Components: "program" is the program folder, "desktop" the menu and autostart entries and
# the icons, "commands" the manual pages and the link that puts varnhold-reg on the PATH; all
# three are installed by default. "package" holds what only the Debian package ships:
# links from the program folder to the data folder where the package keeps the hive and the log.

# The prefix is the program folder itself.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX /opt/varnhold CACHE PATH "Install prefix: the program folder" FORCE)
endif()
include(GNUInstallDirs)
set(VARNHOLD_INSTALL_DIR "." CACHE STRING "Program folder below the install prefix")
set(VARNHOLD_APPLICATIONS_DIR /usr/share/applications CACHE PATH
    "Where the application menu entry is installed")
set(VARNHOLD_ICON_THEME_DIR /usr/share/icons/hicolor CACHE PATH
    "Icon theme the program icon is installed into")
set(VARNHOLD_AUTOSTART_DIR /etc/xdg/autostart CACHE PATH
    "Where the entry that starts the firewall with the session is installed")
set(VARNHOLD_MAN_DIR /usr/share/man CACHE PATH "Where the manual pages are installed")
set(VARNHOLD_BIN_DIR /usr/bin CACHE PATH
    "Where the link that puts varnhold-reg on the PATH is installed")

# The program folder. Only the program's owner and group may run the firewall or its drop
# helper (to which the package alone gives a capability).
install(TARGETS varnhold varnhold-drop RUNTIME DESTINATION ${VARNHOLD_INSTALL_DIR}
    COMPONENT program
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
install(TARGETS ${VARNHOLD_TOOLS} RUNTIME DESTINATION ${VARNHOLD_INSTALL_DIR} COMPONENT program)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/gfx DESTINATION ${VARNHOLD_INSTALL_DIR}
    COMPONENT program)
install(FILES ${CMAKE_SOURCE_DIR}/resources/trojan.dat DESTINATION ${VARNHOLD_INSTALL_DIR}
    COMPONENT program OPTIONAL)

# Menu and autostart entries name the program where it is installed, so they are written at
# install time, when the prefix (perhaps given to cmake --install) is known.
set(VARNHOLD_ENTRY_DIR ${CMAKE_BINARY_DIR}/packaging)
install(CODE "
    cmake_path(SET VARNHOLD_PROGRAM NORMALIZE
        \"\${CMAKE_INSTALL_PREFIX}/${VARNHOLD_INSTALL_DIR}/varnhold\")
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/varnhold.desktop.in\"
        \"${VARNHOLD_ENTRY_DIR}/applications/varnhold.desktop\" @ONLY)
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/varnhold-autostart.desktop.in\"
        \"${VARNHOLD_ENTRY_DIR}/autostart/varnhold.desktop\" @ONLY)
    " COMPONENT desktop)
install(FILES ${VARNHOLD_ENTRY_DIR}/applications/varnhold.desktop
    DESTINATION ${VARNHOLD_APPLICATIONS_DIR} COMPONENT desktop)
install(FILES ${VARNHOLD_ENTRY_DIR}/autostart/varnhold.desktop
    DESTINATION ${VARNHOLD_AUTOSTART_DIR} COMPONENT desktop)
foreach(size IN ITEMS 16 22 24 32 48 64 128)
    install(FILES ${CMAKE_SOURCE_DIR}/resources/gfx/icon-${size}.png
        DESTINATION ${VARNHOLD_ICON_THEME_DIR}/${size}x${size}/apps RENAME varnhold.png
        COMPONENT desktop)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/resources/gfx/icon.png
    DESTINATION ${VARNHOLD_ICON_THEME_DIR}/256x256/apps RENAME varnhold.png COMPONENT desktop)
install(FILES ${CMAKE_SOURCE_DIR}/resources/gfx/icon.svg
    DESTINATION ${VARNHOLD_ICON_THEME_DIR}/scalable/apps RENAME varnhold.svg COMPONENT desktop)

# The manual pages, and varnhold-reg on the PATH: a link to the tool in the program folder,
# made at install time, when the prefix is known.
install(FILES ${VARNHOLD_MAN_PAGES} DESTINATION ${VARNHOLD_MAN_DIR}/man1 COMPONENT commands)
install(CODE "
    cmake_path(SET VARNHOLD_TOOL NORMALIZE
        \"\${CMAKE_INSTALL_PREFIX}/${VARNHOLD_INSTALL_DIR}/varnhold-reg\")
    file(MAKE_DIRECTORY \"${VARNHOLD_ENTRY_DIR}/bin\")
    file(CREATE_LINK \"\${VARNHOLD_TOOL}\" \"${VARNHOLD_ENTRY_DIR}/bin/varnhold-reg\" SYMBOLIC)
    " COMPONENT commands)
install(FILES ${VARNHOLD_ENTRY_DIR}/bin/varnhold-reg DESTINATION ${VARNHOLD_BIN_DIR}
    COMPONENT commands)

# The Debian package. The program folder stays root's and holds links to the hive and the log
# in a data folder the group may write; postinst makes the group, the data folder and its files,
# and sets owners, modes and the drop helper's capability.
set(VARNHOLD_PACKAGE_PREFIX /opt/varnhold)
set(VARNHOLD_DATA_DIR /var/opt/varnhold)
set(VARNHOLD_KEPT_DIR /var/opt/varnhold.kept)
set(VARNHOLD_GROUP varnhold)

set(VARNHOLD_LINK_DIR ${CMAKE_BINARY_DIR}/packaging/links)
file(MAKE_DIRECTORY ${VARNHOLD_LINK_DIR})
foreach(name IN ITEMS registry.db QRXlog.log)
    file(CREATE_LINK ${VARNHOLD_DATA_DIR}/${name} ${VARNHOLD_LINK_DIR}/${name} SYMBOLIC)
    install(FILES ${VARNHOLD_LINK_DIR}/${name} DESTINATION ${VARNHOLD_INSTALL_DIR}
        COMPONENT package EXCLUDE_FROM_ALL)
endforeach()

set(VARNHOLD_SCRIPTS)
foreach(script IN ITEMS preinst postinst postrm)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/deb/${script}.in
        ${CMAKE_BINARY_DIR}/packaging/deb/${script} @ONLY
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                         WORLD_READ WORLD_EXECUTE)
    list(APPEND VARNHOLD_SCRIPTS ${CMAKE_BINARY_DIR}/packaging/deb/${script})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnhold)
set(CPACK_PACKAGE_VENDOR "Varnhold Firewall developers")
set(CPACK_PACKAGE_CONTACT "Varnhold Firewall developers <varnhold@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "personal firewall for the Linux desktop")
set(CPACK_PACKAGE_DESCRIPTION
    "Varnhold Firewall watches the machine's IPv4 TCP connections and lists them. Connections \
that the user's block rules match are dropped; for the others it asks the user, and the \
answer becomes a rule. Every decision is written to an event log. Members of the varnhold \
group may run it and change its rules. Only its small drop helper holds a capability.")
# Desktop entries and icons go to absolute places: install into the staging root, not past it.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${VARNHOLD_PACKAGE_PREFIX})
set(CPACK_PACKAGING_INSTALL_PREFIX ${VARNHOLD_PACKAGE_PREFIX})
# One package of every component, the package-only links included.
set(CPACK_COMPONENTS_ALL program desktop commands package)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Qt, SQLite, libcap, libmnl, libnftnl and the C++ runtime come from the binaries' own links
# (dpkg-shlibdeps: libmnl0, libnftnl11 for the drop helper's block table); the platform plugins
# are loaded at run time, and postinst needs addgroup and setcap.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libcap2-bin, adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VARNHOLD_SCRIPTS})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Tests of the installed program folder, the desktop entries and the package. They exit 77 when
# they cannot run here (no root, a missing tool, a varnhold already installed, or, for the
# package, VARNHOLD_SYSTEM_TESTS not set), saying why.
if(VARNHOLD_BUILD_TESTS)
    set(VARNHOLD_INSTALL_TESTS ${CMAKE_SOURCE_DIR}/tests/system/install)
    add_test(NAME install_prefix
        COMMAND sh ${VARNHOLD_INSTALL_TESTS}/prefix.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
                ${CMAKE_COMMAND})
    add_test(NAME install_desktop
        COMMAND sh ${VARNHOLD_INSTALL_TESTS}/desktop.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
                ${CMAKE_COMMAND} ${CMAKE_INSTALL_PREFIX} ${VARNHOLD_APPLICATIONS_DIR}
                ${VARNHOLD_AUTOSTART_DIR} ${VARNHOLD_ICON_THEME_DIR} ${VARNHOLD_MAN_DIR}
                ${VARNHOLD_BIN_DIR})
    # It installs the package and adds users and a group: only when VARNHOLD_SYSTEM_TESTS=1.
    add_test(NAME install_package
        COMMAND sh ${CMAKE_SOURCE_DIR}/tests/support/if-system-tests.sh
                "install and purge the varnhold package and add users and a group"
                sh ${VARNHOLD_INSTALL_TESTS}/package.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
                ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND} ${VARNHOLD_PACKAGE_PREFIX}
                ${VARNHOLD_DATA_DIR} ${VARNHOLD_GROUP} ${VARNHOLD_MAN_DIR} ${VARNHOLD_BIN_DIR})
    set_tests_properties(install_prefix install_desktop install_package PROPERTIES
        SKIP_RETURN_CODE 77 TIMEOUT 300)
    # The package test installs into the machine's own /opt and adds users and a group; it waits
    # while another build folder's package test runs.
    set_tests_properties(install_package PROPERTIES RUN_SERIAL TRUE TIMEOUT 900)
endif()
