# Installation (cmake --install BUILD [--prefix P]) and the Debian package
# (cpack -G DEB in the build folder).
#
# Layout for a prefix P: the programs in P/sbin and P/bin, the TLS module in
# P/LIBDIR/kavrel_zudora (the program finds it from its own folder), the man pages in
# P/share/man, the systemd unit in P/lib/systemd/system, the sample
# configuration in P/etc (in /etc for the prefix /usr), and the log and pid
# folders that the configuration names: /var/log/kavrel_zudora and
# /run/kavrel_zudora for the system prefixes /usr and /usr/local, where the
# unit's LogsDirectory= and RuntimeDirectory= make them, P/var/log/... and
# P/var/run/... for any other prefix. The configuration and the unit are
# written at install time, so that --prefix given to cmake --install holds
# for them as well.
install(TARGETS kavrel_zudora DESTINATION ${CMAKE_INSTALL_SBINDIR})
if(TARGET kvrtls_module)
  install(TARGETS kvrtls_module LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kavrel_zudora)
endif()
if(TARGET psprobe)
  install(TARGETS psprobe DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/man/kavrel_zudora.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_SOURCE_DIR}/man/kavrel_zudora.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES ${CMAKE_SOURCE_DIR}/man/psprobe.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(CODE "
  set(KVR_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(KVR_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  set(KVR_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(KVR_LOCALSTATEDIR \"${CMAKE_INSTALL_LOCALSTATEDIR}\")
  set(KVR_RUNSTATEDIR \"${CMAKE_INSTALL_RUNSTATEDIR}\")
")
install(SCRIPT ${CMAKE_SOURCE_DIR}/packaging/install_config.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavrel-zudora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kavrel_zudora maintainers <maintainers@users.noreply.c-seed-0f70e145.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kavrel Zudora host monitoring agent")
# The package installs under /usr whatever the build's prefix; build it with
# -DCMAKE_INSTALL_PREFIX=/usr so that the program's default configuration is
# the packaged /etc/kavrel_zudora.conf. The configuration lives outside the
# prefix: the staging folder is handed to the install as DESTDIR so that such
# paths land in the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(KVR_TLS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libssl3")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
