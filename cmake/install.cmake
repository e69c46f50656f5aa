# Install rules: the programs, their man pages, the service files and the
# examples, in the GNU layout. A plain `cmake --install build --prefix P`
# puts everything under P; a build for /usr (Debian's) puts the settings
# under /etc and the units under /lib/systemd/system, where Debian keeps them.
include(GNUInstallDirs)

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(VARNHOLT_DEFAULT_UNITDIR /lib/systemd/system)
else()
  set(VARNHOLT_DEFAULT_UNITDIR lib/systemd/system)
endif()
set(VARNHOLT_SYSTEMD_UNITDIR ${VARNHOLT_DEFAULT_UNITDIR} CACHE STRING
    "Where the systemd units go (relative: under the install prefix)")
set(VARNHOLT_TMPFILESDIR lib/tmpfiles.d CACHE STRING
    "Where the tmpfiles.d entry goes (relative: under the install prefix)")
set(VARNHOLT_HELPERDIR ${CMAKE_INSTALL_LIBEXECDIR}/varnholt)

set(VARNHOLT_PACKAGING ${CMAKE_CURRENT_LIST_DIR}/../packaging/linux)
set(VARNHOLT_MAN ${CMAKE_CURRENT_LIST_DIR}/../man)
set(VARNHOLT_EXAMPLES ${CMAKE_CURRENT_LIST_DIR}/../examples)

if(NOT WIN32)
  # Run by the service before the decoy: refuses a console flag of 0 with a
  # message, reading config.ini with the decoy's own reader.
  add_executable(varnholt-check-config ${VARNHOLT_PACKAGING}/check_config.cpp)
  target_link_libraries(varnholt-check-config PRIVATE varnholt_core)
  target_compile_options(varnholt-check-config PRIVATE ${VARNHOLT_WARNINGS})
endif()

# The exporter's files come with the exporter: no unit or page for a
# program that is not there.
if(TARGET varnholt-export)
  set(VARNHOLT_WITH_EXPORT ON)
else()
  set(VARNHOLT_WITH_EXPORT OFF)
endif()

install(TARGETS varnholt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(VARNHOLT_WITH_EXPORT)
  install(TARGETS varnholt-export RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES ${VARNHOLT_EXAMPLES}/config.ini ${VARNHOLT_EXAMPLES}/Message.ini.sample
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

if(NOT WIN32)
  install(FILES ${VARNHOLT_MAN}/varnholt.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  install(TARGETS varnholt-check-config RUNTIME DESTINATION ${VARNHOLT_HELPERDIR})
  install(FILES ${VARNHOLT_PACKAGING}/config.ini DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/varnholt)
  install(FILES ${VARNHOLT_PACKAGING}/varnholt.logrotate
          DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/logrotate.d RENAME varnholt)
  install(FILES ${VARNHOLT_PACKAGING}/varnholt.tmpfiles
          DESTINATION ${VARNHOLT_TMPFILESDIR} RENAME varnholt.conf)
  if(VARNHOLT_WITH_EXPORT)
    install(FILES ${VARNHOLT_MAN}/varnholt-export.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${VARNHOLT_PACKAGING}/varnholt-export.default
            DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/default RENAME varnholt-export)
  endif()

  # The units and the exporter's start script name the installed programs,
  # so they are written at install time, when the prefix is final (a
  # --prefix given to `cmake --install` included).
  install(CODE "
    set(src \"${VARNHOLT_PACKAGING}\")
    set(work \"${CMAKE_CURRENT_BINARY_DIR}/install-generated\")
    set(unitdir \"${VARNHOLT_SYSTEMD_UNITDIR}\")
    set(helperdir \"${VARNHOLT_HELPERDIR}\")
    set(bindir \"${CMAKE_INSTALL_BINDIR}\")
    set(with_export ${VARNHOLT_WITH_EXPORT})
  ")
  install(CODE [[
    foreach(dir unitdir helperdir bindir)
      if(NOT IS_ABSOLUTE "${${dir}}")
        set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
      endif()
    endforeach()
    set(BINDIR "${bindir}")
    set(LIBEXECDIR "${helperdir}")
    file(MAKE_DIRECTORY "${work}")
    set(units varnholt.service)
    if(with_export)
      list(APPEND units varnholt-export.service)
    endif()
    foreach(name ${units} varnholt-export-service)
      configure_file("${src}/${name}.in" "${work}/${name}" @ONLY)
    endforeach()
    list(TRANSFORM units PREPEND "${work}/")
    file(INSTALL ${units} DESTINATION "${unitdir}"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    if(with_export)
      file(INSTALL "${work}/varnholt-export-service" DESTINATION "${helperdir}"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                            WORLD_READ WORLD_EXECUTE)
    endif()
  ]])
endif()
