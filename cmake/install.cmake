# What `make install` puts on a machine and what `make deb` packages: the three programs (stripped by
# `cmake --install --strip` and by CPack), the systemd unit, the manual pages and the docs. Only the
# component `quorvessan` is ours: whisper.cpp's own install rules (headers, static libraries) stay out.
include(GNUInstallDirs)
# `make install` and `make deb` build only what they install, not the test programs.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS quorvessan-world quorvessan-whisper quorvessan-dictate
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quorvessan)

# The unit names the program where this install puts it, which is known only when installing
# (`cmake --install --prefix` may differ from the configured prefix). A package installed under /usr
# keeps its unit in /lib/systemd/system, where Debian 12's packages keep theirs.
set(QV_UNIT_SOURCE "${PROJECT_SOURCE_DIR}/docs/systemd/quorvessan-world.service")
set(qv_unit_code [[
  set(qv_unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(qv_unit_dir "/lib/systemd/system")
  endif()
  file(READ "@QV_UNIT_SOURCE@" qv_unit)
  string(REPLACE "ExecStart=/usr/local/bin/" "ExecStart=${CMAKE_INSTALL_PREFIX}/bin/" qv_unit "${qv_unit}")
  message(STATUS "Installing: $ENV{DESTDIR}${qv_unit_dir}/quorvessan-world.service")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${qv_unit_dir}")
  file(WRITE "$ENV{DESTDIR}${qv_unit_dir}/quorvessan-world.service" "${qv_unit}")
  file(CHMOD "$ENV{DESTDIR}${qv_unit_dir}/quorvessan-world.service"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
]])
string(CONFIGURE "${qv_unit_code}" qv_unit_code @ONLY)
install(CODE "${qv_unit_code}" COMPONENT quorvessan)

# Manual pages compressed as Debian keeps them (gzip -9n: no name or time stamp, so the same bytes
# every build).
set(qv_man_pages quorvessan-world quorvessan-whisper quorvessan-dictate)
set(qv_man_outputs)
foreach(page ${qv_man_pages})
  set(out "${CMAKE_BINARY_DIR}/man/${page}.1.gz")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/man"
    COMMAND gzip -9n -c "${PROJECT_SOURCE_DIR}/docs/man/${page}.1" > "${out}"
    DEPENDS "${PROJECT_SOURCE_DIR}/docs/man/${page}.1" VERBATIM)
  list(APPEND qv_man_outputs "${out}")
endforeach()
set(qv_changelog "${CMAKE_BINARY_DIR}/debian/changelog.gz")
add_custom_command(OUTPUT "${qv_changelog}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/debian"
  COMMAND gzip -9n -c "${PROJECT_SOURCE_DIR}/cmake/debian/changelog" > "${qv_changelog}"
  DEPENDS "${PROJECT_SOURCE_DIR}/cmake/debian/changelog" VERBATIM)
add_custom_target(qv_install_files ALL DEPENDS ${qv_man_outputs} "${qv_changelog}")
install(FILES ${qv_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT quorvessan)

set(qv_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvessan)
install(FILES README.md cmake/debian/copyright DESTINATION ${qv_doc_dir} COMPONENT quorvessan)
install(FILES docs/architecture.md docs/building.md docs/configuration.md docs/features.md
              docs/performance.md docs/running-as-a-service.md docs/adding-a-route.md
        DESTINATION ${qv_doc_dir}/docs COMPONENT quorvessan)
install(FILES docs/systemd/quorvessan-world.service DESTINATION ${qv_doc_dir}/docs/systemd COMPONENT quorvessan)
# Only the package has a Debian change log.
install(FILES "${qv_changelog}" DESTINATION ${qv_doc_dir} COMPONENT debian)

# `make deb`: one package of both components, with the service account made and removed by its
# maintainer scripts (cmake/debian/).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvessan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Installed through DESTDIR with the real prefix, so that the unit names /usr/bin and not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};quorvessan;quorvessan;/;${CMAKE_BINARY_DIR};quorvessan;debian;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(QV_PACKAGE_MAINTAINER "Quorvessan developers <maintainers@quorvessan.org>" CACHE STRING
    "The Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-hosted AI agent platform for one person or a small team")
# CPack puts the summary first and indents each line; "." is the empty line between paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The gateway quorvessan-world is a long-running local server: it keeps a model
of its user's world (entities, tasks, missions, agents, directors, captures,
a password vault), works on it with language models and coding-agent
programs, and serves a JSON API and a web dashboard.
.
The package installs the gateway as a systemd service running as the system
account quorvessan, whose data lives in /var/lib/quorvessan. It enables and
starts nothing by itself. It also holds the speech-to-text program
quorvessan-whisper and the dictation program quorvessan-dictate.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "git")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/cmake/debian/postinst;${PROJECT_SOURCE_DIR}/cmake/debian/prerm;${PROJECT_SOURCE_DIR}/cmake/debian/postrm")
include(CPack)

# The package installed, started, upgraded, removed and purged on an overlay of this machine (as root;
# skipped elsewhere).
add_test(NAME package_deb COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/test-package.sh ${CMAKE_BINARY_DIR})
set_tests_properties(package_deb PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS package)
