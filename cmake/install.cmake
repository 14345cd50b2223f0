# Installation layout and the Debian package.
set(DORLANE_XSERVER "${CMAKE_INSTALL_FULL_SBINDIR}/dorlane-xserver")
set(DORLANE_EXAMPLES "${CMAKE_BINARY_DIR}/examples/etc/dorlane")

# The example definitions, with the X helper's installed path filled in
# (configure_file: an edited example is picked up by the next build).
file(GLOB_RECURSE example_files RELATIVE "${CMAKE_SOURCE_DIR}/examples/etc/dorlane"
     "${CMAKE_SOURCE_DIR}/examples/etc/dorlane/*")
foreach(example IN LISTS example_files)
  string(REGEX REPLACE "\\.in$" "" target "${example}")
  configure_file("${CMAKE_SOURCE_DIR}/examples/etc/dorlane/${example}" "${DORLANE_EXAMPLES}/${target}" @ONLY)
endforeach()
configure_file("${CMAKE_SOURCE_DIR}/dist/systemd/dorlane.service.in" "${CMAKE_BINARY_DIR}/dist/dorlane.service" @ONLY)
# The web server's snippet serves the page from where it is installed.
set(DORLANE_WWW "${CMAKE_INSTALL_FULL_DATAROOTDIR}/dorlane/www")
# The snippets of the three web servers, each enabled by nothing.
foreach(snippet IN ITEMS "lighttpd/50-dorlane.conf" "nginx/dorlane.conf" "apache2/dorlane.conf")
  file(READ "${CMAKE_SOURCE_DIR}/dist/${snippet}" site)
  string(REPLACE "/usr/share/dorlane/www/" "${DORLANE_WWW}/" site "${site}")
  string(REPLACE "/" "-" flat "${snippet}")
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/dist/${flat}" CONTENT "${site}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/dist/${snippet}")
endforeach()
configure_file("${CMAKE_SOURCE_DIR}/dist/systemd/dorlane-viewer.service.in"
               "${CMAKE_BINARY_DIR}/dist/dorlane-viewer.service" @ONLY)
configure_file("${CMAKE_SOURCE_DIR}/dist/systemd/dorlane-agent@.service.in"
               "${CMAKE_BINARY_DIR}/dist/dorlane-agent@.service" @ONLY)

install(TARGETS dorlane dorlanectl dorlane-xserver dorlane-screenshot RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}")
install(PROGRAMS "${CMAKE_SOURCE_DIR}/dist/dorlane-viewer" DESTINATION "${CMAKE_INSTALL_SBINDIR}")
# The bridge's launcher finds its token plugin at ../share/dorlane/python.
install(FILES "${CMAKE_SOURCE_DIR}/dist/websockify/dorlane_token.py"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/dorlane/python")
install(DIRECTORY "${CMAKE_SOURCE_DIR}/dist/www/desktops" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/dorlane/www")
# For a pool of hosts: HAProxy's configuration, to copy and fill in (the
# package enables nothing).
install(FILES "${CMAKE_SOURCE_DIR}/dist/haproxy/dorlane.cfg" "${CMAKE_SOURCE_DIR}/dist/haproxy/dorlane-hosts.json"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/dorlane/haproxy")
install(FILES "${CMAKE_SOURCE_DIR}/dist/man/dorlane.8" "${CMAKE_SOURCE_DIR}/dist/man/dorlanectl.8"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(FILES "${CMAKE_SOURCE_DIR}/dist/bash-completion/dorlanectl"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions")
install(FILES "${CMAKE_SOURCE_DIR}/dist/systemd/dorlane.socket" "${CMAKE_BINARY_DIR}/dist/dorlane.service"
              "${CMAKE_SOURCE_DIR}/dist/systemd/dorlane-viewer.socket" "${CMAKE_BINARY_DIR}/dist/dorlane-viewer.service"
              "${CMAKE_SOURCE_DIR}/dist/systemd/dorlane-agent.socket" "${CMAKE_BINARY_DIR}/dist/dorlane-agent@.service"
        DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
install(FILES "${CMAKE_SOURCE_DIR}/dist/systemd/80-dorlane.preset"
        DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system-preset")

# Configuration goes to the fixed paths the program reads, and an
# administrator's existing files are never replaced.
set(DORLANE_CONFFILES
    "/etc/dorlane/dorlane.conf"
    "/etc/dorlane/sessions/xvfb-desktop.conf"
    "/etc/dorlane/sessions/xvnc-desktop.conf"
    "/etc/dorlane/apps/xvfb.conf"
    "/etc/dorlane/apps/xvnc.conf"
    "/etc/dorlane/apps/twm.conf"
    "/etc/dorlane/apps/xterm.conf"
    "/etc/dorlane/sessions/xfce-desktop.conf"
    "/etc/dorlane/apps/xfce.conf"
    "/etc/dorlane/xfce/xfce4/xfconf/xfce-perchannel-xml/xfwm4.xml"
    "/etc/dorlane/xfce/xfce4/xfconf/xfce-perchannel-xml/xfce4-screensaver.xml"
    "/etc/lighttpd/conf-available/50-dorlane.conf"
    "/etc/nginx/snippets/dorlane.conf"
    "/etc/apache2/conf-available/dorlane.conf"
    "/etc/pam.d/dorlane")
install(CODE "
  set(sources
      \"${DORLANE_EXAMPLES}/dorlane.conf\"
      \"${DORLANE_EXAMPLES}/sessions/xvfb-desktop.conf\"
      \"${DORLANE_EXAMPLES}/sessions/xvnc-desktop.conf\"
      \"${DORLANE_EXAMPLES}/apps/xvfb.conf\"
      \"${DORLANE_EXAMPLES}/apps/xvnc.conf\"
      \"${DORLANE_EXAMPLES}/apps/twm.conf\"
      \"${DORLANE_EXAMPLES}/apps/xterm.conf\"
      \"${DORLANE_EXAMPLES}/sessions/xfce-desktop.conf\"
      \"${DORLANE_EXAMPLES}/apps/xfce.conf\"
      \"${DORLANE_EXAMPLES}/xfce/xfce4/xfconf/xfce-perchannel-xml/xfwm4.xml\"
      \"${DORLANE_EXAMPLES}/xfce/xfce4/xfconf/xfce-perchannel-xml/xfce4-screensaver.xml\"
      \"${CMAKE_BINARY_DIR}/dist/lighttpd-50-dorlane.conf\"
      \"${CMAKE_BINARY_DIR}/dist/nginx-dorlane.conf\"
      \"${CMAKE_BINARY_DIR}/dist/apache2-dorlane.conf\"
      \"${CMAKE_SOURCE_DIR}/dist/pam/dorlane\")
  set(targets ${DORLANE_CONFFILES})
  foreach(source target IN ZIP_LISTS sources targets)
    set(path \"\$ENV{DESTDIR}\${target}\")
    if(EXISTS \"\${path}\")
      message(STATUS \"Keeping: \${path}\")
    else()
      get_filename_component(dir \"\${path}\" DIRECTORY)
      file(MAKE_DIRECTORY \"\${dir}\")
      file(COPY_FILE \"\${source}\" \"\${path}\")
      message(STATUS \"Installing: \${path}\")
    endif()
  endforeach()
")

set(CPACK_PACKAGE_NAME "dorlane")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "dorlane maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Starts, inspects, resizes and stops X11 sessions for Unix users over FastCGI")
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
# The libraries the programs link come from dpkg-shlibdeps; these are what
# they run or open.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libsystemd0, passwd, x11-xserver-utils, util-linux, libpam-runtime, libpam-modules, spawn-fcgi | systemd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "lighttpd | nginx | apache2, xvfb, tigervnc-standalone-server, twm, xterm, novnc, websockify, python3-websockify, libpam-systemd, dbus-user-session")
# The Xfce example's desktop.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xfce4-session, xfwm4, xfce4-panel, xfdesktop4, thunar, xfce4-terminal")
string(REPLACE ";" "\n" conffiles "${DORLANE_CONFFILES}")
file(WRITE "${CMAKE_BINARY_DIR}/dist/conffiles" "${conffiles}\n")
# The maintainer scripts: units enabled and started as debhelper would, an
# upgrade reloading the service (no desktop ends), a removal disabling what
# the package enabled in a web server's configuration, a purge leaving
# nothing of the package.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/dist/conffiles" "${CMAKE_SOURCE_DIR}/dist/debian/postinst"
    "${CMAKE_SOURCE_DIR}/dist/debian/prerm" "${CMAKE_SOURCE_DIR}/dist/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
