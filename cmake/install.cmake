# Install rules: the programs, their man pages, the service files and the
# examples, in the GNU layout. A plain `cmake --install build --prefix P`
# puts everything under P; a build for /usr (Debian's) puts the settings
# under /etc and the units under /lib/systemd/system, where Debian keeps them.
include(GNUInstallDirs)

set(VARNHOLT_SYSTEMD_UNITDIR "" CACHE STRING
    "Where the systemd units go (relative: under the install prefix; empty: /lib/systemd/system for the prefix /usr, else lib/systemd/system)")
set(VARNHOLT_TMPFILESDIR lib/tmpfiles.d CACHE STRING
    "Where the tmpfiles.d entry goes (relative: under the install prefix)")
set(VARNHOLT_HELPERDIR ${CMAKE_INSTALL_LIBEXECDIR}/varnholt)

set(VARNHOLT_PACKAGING ${CMAKE_CURRENT_LIST_DIR}/../packaging/linux)
set(VARNHOLT_MAN ${CMAKE_CURRENT_LIST_DIR}/../man)
set(VARNHOLT_EXAMPLES ${CMAKE_CURRENT_LIST_DIR}/../examples)

# The exporter's files come with the exporter: no unit or page for a
# program that is not there.
if(TARGET varnholt-export)
  set(VARNHOLT_WITH_EXPORT ON)
else()
  set(VARNHOLT_WITH_EXPORT OFF)
endif()

install(TARGETS varnholt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The report: its program, page, and a daily timer for its unit.
install(TARGETS varnholt-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT WIN32)
  install(FILES ${VARNHOLT_MAN}/varnholt-report.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
if(VARNHOLT_WITH_EXPORT)
  install(TARGETS varnholt-export RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES ${VARNHOLT_EXAMPLES}/config.ini ${VARNHOLT_EXAMPLES}/Message.ini.sample
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# A fleet of sensors: the rsyslog configurations of a sensor and a
# collector, and the helper that makes their certificates.
install(FILES ${VARNHOLT_EXAMPLES}/rsyslog-sensor.conf ${VARNHOLT_EXAMPLES}/rsyslog-collector.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/../packaging/fleet/varnholt-fleet-certs
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

if(NOT WIN32)
  install(FILES ${VARNHOLT_MAN}/varnholt.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  install(TARGETS varnholt-check-config RUNTIME DESTINATION ${VARNHOLT_HELPERDIR})
  install(FILES ${VARNHOLT_PACKAGING}/varnholt.tmpfiles
          DESTINATION ${VARNHOLT_TMPFILESDIR} RENAME varnholt.conf)
  if(VARNHOLT_WITH_EXPORT)
    install(FILES ${VARNHOLT_MAN}/varnholt-export.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()

  # The units and the exporter's start script name the installed programs,
  # so they are written at install time, when the prefix is final (a
  # --prefix given to `cmake --install` included); the settings under etc/
  # are placed then too, in /etc for the prefix /usr.
  install(CODE "
    set(src \"${VARNHOLT_PACKAGING}\")
    set(work \"${CMAKE_CURRENT_BINARY_DIR}/install-generated\")
    set(unitdir \"${VARNHOLT_SYSTEMD_UNITDIR}\")
    set(helperdir \"${VARNHOLT_HELPERDIR}\")
    set(bindir \"${CMAKE_INSTALL_BINDIR}\")
    set(sysconfdir \"${CMAKE_INSTALL_SYSCONFDIR}\")
    set(with_export ${VARNHOLT_WITH_EXPORT})
  ")
  install(CODE [[
    # Decided here, so that a --prefix given at install time counts.
    if(unitdir STREQUAL "")
      if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
        set(unitdir /lib/systemd/system)
      else()
        set(unitdir lib/systemd/system)
      endif()
    endif()
    if(NOT IS_ABSOLUTE "${sysconfdir}" AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      set(sysconfdir "/${sysconfdir}")
    endif()
    foreach(dir unitdir helperdir bindir sysconfdir)
      if(NOT IS_ABSOLUTE "${${dir}}")
        set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
      endif()
    endforeach()
    set(BINDIR "${bindir}")
    set(LIBEXECDIR "${helperdir}")
    file(MAKE_DIRECTORY "${work}")
    set(units varnholt.service varnholt-report.service)
    if(with_export)
      list(APPEND units varnholt-export.service)
    endif()
    foreach(name ${units} varnholt-export-service varnholt-report-service)
      configure_file("${src}/${name}.in" "${work}/${name}" @ONLY)
    endforeach()
    list(TRANSFORM units PREPEND "${work}/")
    set(readable FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(INSTALL ${units} "${src}/varnholt-report.timer" DESTINATION "${unitdir}" ${readable})
    file(INSTALL "${src}/config.ini" DESTINATION "${sysconfdir}/varnholt" ${readable})
    file(INSTALL "${src}/varnholt.logrotate" DESTINATION "${sysconfdir}/logrotate.d"
         RENAME varnholt ${readable})
    file(INSTALL "${work}/varnholt-report-service" DESTINATION "${helperdir}"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
    if(with_export)
      file(INSTALL "${src}/varnholt-export.default" DESTINATION "${sysconfdir}/default"
           RENAME varnholt-export ${readable})
      file(INSTALL "${work}/varnholt-export-service" DESTINATION "${helperdir}"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                            WORLD_READ WORLD_EXECUTE)
    endif()
  ]])

  # fail2ban's filter and jail, where fail2ban reads them; the jail ships
  # disabled. Uses the directories the block above settled.
  install(CODE [[
    file(INSTALL "${src}/fail2ban/filter.d/varnholt.conf" DESTINATION "${sysconfdir}/fail2ban/filter.d"
         ${readable})
    file(INSTALL "${src}/fail2ban/jail.d/varnholt.conf" DESTINATION "${sysconfdir}/fail2ban/jail.d"
         ${readable})
  ]])
endif()

# Alerts: the examples for Alertmanager and Prometheus, and a second
# exporter service that hands the visits to Alertmanager (varnholt-alert).
if(VARNHOLT_WITH_EXPORT)
  install(FILES ${VARNHOLT_EXAMPLES}/alertmanager.yml ${VARNHOLT_EXAMPLES}/varnholt.tmpl
                ${VARNHOLT_EXAMPLES}/prometheus-varnholt.yml ${VARNHOLT_EXAMPLES}/varnholt-rules.yml
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()
if(NOT WIN32)
  # Runs in the install script after the block above and uses the
  # directories it settled (unitdir, helperdir, sysconfdir, work, BINDIR,
  # LIBEXECDIR).
  install(CODE [[
    if(with_export)
      foreach(name varnholt-alert.service varnholt-alert-service)
        configure_file("${src}/${name}.in" "${work}/${name}" @ONLY)
      endforeach()
      file(INSTALL "${work}/varnholt-alert.service" DESTINATION "${unitdir}"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      file(INSTALL "${src}/varnholt-alert.default" DESTINATION "${sysconfdir}/default"
           RENAME varnholt-alert FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      file(INSTALL "${work}/varnholt-alert-service" DESTINATION "${helperdir}"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                            WORLD_READ WORLD_EXECUTE)
    endif()
  ]])
endif()

# The fleet collector's drop-in for rsyslog.service, beside its rsyslog
# configuration.
install(FILES ${VARNHOLT_EXAMPLES}/rsyslog-collector.service.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# On a fleet's sensor: the unit and nftables rules that keep the exporter's
# loopback relay port to rsyslog for the exporter's user alone. Uses the
# directories the blocks above settled.
if(NOT WIN32)
  install(CODE "set(datadir \"${CMAKE_INSTALL_DATADIR}\")")
  install(CODE [[
    if(with_export)
      if(NOT IS_ABSOLUTE "${datadir}")
        set(datadir "${CMAKE_INSTALL_PREFIX}/${datadir}")
      endif()
      set(PKGDATADIR "${datadir}/varnholt")
      configure_file("${src}/varnholt-relay-guard.service.in" "${work}/varnholt-relay-guard.service" @ONLY)
      file(INSTALL "${work}/varnholt-relay-guard.service" DESTINATION "${unitdir}" ${readable})
      file(INSTALL "${src}/varnholt-relay-guard.nft" DESTINATION "${PKGDATADIR}"
           RENAME relay-guard.nft ${readable})
    endif()
  ]])
endif()

# The scan watcher (Linux with libmnl): its program, page, rules, unit and
# options file. The logrotate entry is in varnholt.logrotate with the rest.
if(VARNHOLT_WITH_SCAN)
  install(TARGETS varnholt-scan RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  install(FILES ${VARNHOLT_MAN}/varnholt-scan.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  install(FILES ${VARNHOLT_PACKAGING}/scan.nft DESTINATION ${CMAKE_INSTALL_DATADIR}/varnholt)
  install(CODE "
    set(sbindir \"${CMAKE_INSTALL_SBINDIR}\")
    set(datadir \"${CMAKE_INSTALL_DATADIR}\")
  ")
  # Runs after the blocks above and uses the directories they settled.
  install(CODE [[
    foreach(dir sbindir datadir)
      if(NOT IS_ABSOLUTE "${${dir}}")
        set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
      endif()
    endforeach()
    set(BINDIR "${sbindir}")
    set(DATADIR "${datadir}/varnholt")
    configure_file("${src}/varnholt-scan.service.in" "${work}/varnholt-scan.service" @ONLY)
    file(INSTALL "${work}/varnholt-scan.service" DESTINATION "${unitdir}" ${readable})
    # The exporters' instances for its records (wanted by its unit).
    if(with_export)
      foreach(name varnholt-alert-scans.service varnholt-export-scans.service)
        configure_file("${src}/${name}.in" "${work}/${name}" @ONLY)
        file(INSTALL "${work}/${name}" DESTINATION "${unitdir}" ${readable})
      endforeach()
    endif()
    file(INSTALL "${src}/varnholt-scan.default" DESTINATION "${sysconfdir}/default"
         RENAME varnholt-scan ${readable})
  ]])
endif()
