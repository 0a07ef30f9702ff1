# What a user needs of the agent, installed below /usr, and the Debian package made of it with CPack.
# Included at the end of the top-level CMakeLists.txt, once every installed target exists.

# A Debian package lives below /usr, and the polkit action names the helper by its absolute path: the tree
# is laid out for /usr unless the builder asks for another prefix.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install path prefix" FORCE)
endif()
include(GNUInstallDirs)

set(KESTRIMOND_INSTALL_HELPER_PATH ${CMAKE_INSTALL_FULL_LIBEXECDIR}/kestrimond-agent/install-update)
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)

# The version is set once, in project() of the top-level CMakeLists.txt; the changelog, the metainfo and the
# manual page must name it. A change to one of them configures anew.
include(${CMAKE_CURRENT_LIST_DIR}/release_files.cmake)
kestrimond_check_release_files(${PROJECT_VERSION} ${packaging_dir} release_file_problems)
if(release_file_problems)
    message(FATAL_ERROR "The release files in packaging/ do not name the project's version ${PROJECT_VERSION} "
        "(set in CMakeLists.txt): ${release_file_problems}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${packaging_dir}/changelog ${packaging_dir}/com.kestrimond.agent.metainfo.xml ${packaging_dir}/kestrimond-agent.1)

# Files that Debian keeps compressed: the manual page and the changelog, gzip'ed without a name or time
# stamp so that two builds give the same bytes.
find_program(KESTRIMOND_GZIP gzip REQUIRED)
set(packaging_gzipped)
foreach(pair "kestrimond-agent.1;kestrimond-agent.1.gz" "changelog;changelog.gz")
    list(GET pair 0 source)
    list(GET pair 1 output)
    add_custom_command(OUTPUT ${packaging_out}/${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_out}
        COMMAND ${KESTRIMOND_GZIP} -9n -c ${packaging_dir}/${source} > ${packaging_out}/${output}
        DEPENDS ${packaging_dir}/${source}
        VERBATIM)
    list(APPEND packaging_gzipped ${packaging_out}/${output})
endforeach()
add_custom_target(kestrimond_packaging_files ALL DEPENDS ${packaging_gzipped})
configure_file(${packaging_dir}/com.kestrimond.agent.install-update.policy.in
               ${packaging_out}/com.kestrimond.agent.install-update.policy @ONLY)

if(TARGET kestrimond-agent)
    install(TARGETS kestrimond-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # Where the executable looks for it: ../${KESTRIMOND_WINDOW_MODULE_DIR}/ from its own folder.
    install(TARGETS kestrimond-window LIBRARY DESTINATION ${KESTRIMOND_WINDOW_MODULE_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
install(TARGETS kestrimond-install-update RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/kestrimond-agent)
# A stripped install (CPack strips) also drops the compiler's .comment and the .note section, as Debian's
# own packages do.
set(installed_binaries ${CMAKE_INSTALL_LIBEXECDIR}/kestrimond-agent/install-update)
if(TARGET kestrimond-agent)
    list(APPEND installed_binaries
        ${CMAKE_INSTALL_BINDIR}/kestrimond-agent ${KESTRIMOND_WINDOW_MODULE_DIR}/kestrimond-window.so)
endif()
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        foreach(binary ${installed_binaries})
            execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${binary}\"
                            RESULT_VARIABLE status)
            if(NOT status EQUAL 0)
                message(FATAL_ERROR \"Stripping \${binary} failed\")
            endif()
        endforeach()
    endif()")
install(FILES ${packaging_dir}/com.kestrimond.agent.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${packaging_dir}/com.kestrimond.agent.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${packaging_out}/com.kestrimond.agent.install-update.policy
        DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)
foreach(pair "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256" "icon.png;512x512")
    list(GET pair 0 source)
    list(GET pair 1 size)
    install(FILES ${PROJECT_SOURCE_DIR}/icons/${source}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME com.kestrimond.agent.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/icons/source.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME com.kestrimond.agent.svg)
install(FILES ${packaging_out}/kestrimond-agent.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${packaging_out}/changelog.gz ${packaging_dir}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrimond-agent)
# What lintian reports that is not a fault, each with its reason.
install(FILES ${packaging_dir}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME kestrimond-agent)
# The update helper's staging folder lies below this one: owned by the package, so that purging the package
# removes it (packaging/postrm).
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/kestrimond-agent)

# Installing builds nothing: the installed targets are built first (scripts/package does), so that making
# a package does not build every test and benchmark of the tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The Debian package: `cpack -G DEB` in the build tree (scripts/package does it for the release preset).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrimond-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kestrimond)
set(CPACK_PACKAGE_CONTACT "Kestrimond <support@kestrimond.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://kestrimond.com)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Started at run time: xdg-open for the maker's pages; pkexec, polkit and apt for installing an update.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, pkexec, polkitd, apt")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${packaging_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Kestrimond Child Device Monitoring Agent
The Kestrimond Agent runs in a child's desktop session and tells the
parent's account in the Kestrimond cloud service which application the
child is using. It has a tray icon and a small window with the pairing
code, shows the parent's notices, asks the parent's approval before it
pauses, unpairs or quits, starts at login and installs its own signed
updates.")
include(CPack)
