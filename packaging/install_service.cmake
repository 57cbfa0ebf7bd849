# Runs at install time (cmake --install, and cpack for the Debian package),
# so the paths follow the prefix actually installed to. The configuration
# goes to /etc for the /usr prefix and to <prefix>/etc otherwise, as the
# GNU install directories have it.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(etc "/etc")
else()
  set(etc "${prefix}/etc")
endif()
set(OSTREL_BINARY "${prefix}/bin/ostrel")
set(OSTREL_CONFIG "${etc}/ostrel/config.yaml")
set(OSTREL_DOC "${prefix}/share/doc/ostrel/configuration.md")

configure_file("${OSTREL_PACKAGING_DIR}/ostrel.service.in" "${OSTREL_STAGE_DIR}/ostrel.service" @ONLY)
file(INSTALL "${OSTREL_STAGE_DIR}/ostrel.service" DESTINATION "${prefix}/lib/systemd/system"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The example is commented and complete; it may come to hold the Redis
# password, so only root reads it (systemd passes it on to the service).
file(INSTALL "${OSTREL_SOURCE_DIR}/config/example.yaml" DESTINATION "${etc}/ostrel"
     RENAME config.yaml PERMISSIONS OWNER_READ OWNER_WRITE)
file(INSTALL "${OSTREL_SOURCE_DIR}/docs/configuration.md" "${OSTREL_SOURCE_DIR}/README.md"
     DESTINATION "${prefix}/share/doc/ostrel" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Debian wants documents of a package compressed, and without a time stamp
# in the gzip header so that the same sources give the same package.
function(ostrel_install_gzipped source destination name)
  set(staged "${OSTREL_STAGE_DIR}/${name}")
  execute_process(COMMAND gzip -9 -n -c "${source}" OUTPUT_FILE "${staged}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${source} failed")
  endif()
  file(INSTALL "${staged}" DESTINATION "${destination}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()
ostrel_install_gzipped("${OSTREL_PACKAGING_DIR}/ostrel.1" "${prefix}/share/man/man1" ostrel.1.gz)
configure_file("${OSTREL_PACKAGING_DIR}/changelog.in" "${OSTREL_STAGE_DIR}/changelog" @ONLY)
ostrel_install_gzipped("${OSTREL_STAGE_DIR}/changelog" "${prefix}/share/doc/ostrel" changelog.gz)
file(INSTALL "${OSTREL_PACKAGING_DIR}/copyright" DESTINATION "${prefix}/share/doc/ostrel"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The package's note to lintian on the configuration's mode; it is of use
# only where Debian's tools look for it.
if(prefix STREQUAL "/usr")
  file(INSTALL "${OSTREL_PACKAGING_DIR}/ostrel.lintian-overrides" DESTINATION "${prefix}/share/lintian/overrides"
       RENAME ostrel PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
