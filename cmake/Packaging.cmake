# The Debian package (scripts/package.sh runs CPack on the release build): the server, its
# configuration under /etc/quorvel, the systemd unit, the logrotate file and the documentation.
# The files of packaging/ say what each part is for (packaging/README.md).

set(QUORVEL_PACKAGE_VERSION "" CACHE STRING
    "Version of the Debian package; empty: the project's version")
set(QUORVEL_PACKAGE_MAINTAINER "Quorvel developers <packages@quorvel.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

if(QUORVEL_PACKAGE_VERSION STREQUAL "")
  set(quorvel_package_version ${PROJECT_VERSION})
else()
  set(quorvel_package_version ${QUORVEL_PACKAGE_VERSION})
endif()
# A Debian version: an upstream part starting with a digit, optionally a revision after one "-".
if(NOT quorvel_package_version MATCHES "^[0-9][A-Za-z0-9.+~]*(-[A-Za-z0-9.+~]+)?$")
  message(FATAL_ERROR "QUORVEL_PACKAGE_VERSION '${quorvel_package_version}' is not a Debian "
                      "version (a digit, then letters, digits and . + ~, e.g. 2.5.1 or 2.5.1+local1)")
endif()

set(quorvel_packaging_dir ${CMAKE_SOURCE_DIR}/packaging)
set(quorvel_staging_dir ${CMAKE_BINARY_DIR}/packaging)

# The Debian changelog the package must carry: one entry for the version being packaged, dated
# SOURCE_DATE_EPOCH when set (string(TIMESTAMP) reads it), otherwise now.
string(TIMESTAMP quorvel_package_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${quorvel_staging_dir}/changelog
     "quorvel (${quorvel_package_version}) stable; urgency=medium\n\n"
     "  * Release ${quorvel_package_version}.\n\n"
     " -- ${QUORVEL_PACKAGE_MAINTAINER}  ${quorvel_package_date}\n")

# Files made when the package is assembled (cpack runs the install step), so that a plain build
# never does this work: the configuration from the example, and the compressed documents.
install(CODE "
  set(staging \"${quorvel_staging_dir}\")
  execute_process(COMMAND bash \"${quorvel_packaging_dir}/make-config.sh\"
                          \"${CMAKE_SOURCE_DIR}/config/example.yaml\" \"\${staging}/quorvel.yaml\"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR \"packaging/make-config.sh could not make the packaged configuration\")
  endif()
  foreach(pair \"${CMAKE_SOURCE_DIR}/README.md|README.md.gz\"
               \"${quorvel_packaging_dir}/quorvel.1|quorvel.1.gz\"
               \"\${staging}/changelog|changelog.gz\")
    string(REPLACE \"|\" \";\" pair \"\${pair}\")
    list(GET pair 0 source)
    list(GET pair 1 target)
    # -n: no name or time stamp inside, so the same input gives the same bytes.
    execute_process(COMMAND gzip -9 -n -c \"\${source}\" OUTPUT_FILE \"\${staging}/\${target}\"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"gzip could not compress \${source}\")
    endif()
  endforeach()
")

install(TARGETS quorvel RUNTIME DESTINATION bin)
# The packaged configuration holds no secret (only the placeholder key): postinst writes the key
# into a private copy, which it makes 0640 root:quorvel before moving it over this one.
install(FILES ${quorvel_staging_dir}/quorvel.yaml DESTINATION /etc/quorvel)
install(FILES ${quorvel_packaging_dir}/quorvel.logrotate DESTINATION /etc/logrotate.d
        RENAME quorvel)
install(FILES ${quorvel_packaging_dir}/quorvel.service DESTINATION /lib/systemd/system)
install(FILES ${quorvel_staging_dir}/quorvel.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${quorvel_staging_dir}/README.md.gz
              ${quorvel_staging_dir}/changelog.gz
        DESTINATION share/doc/quorvel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VERSION ${quorvel_package_version})
set(CPACK_PACKAGE_VENDOR "Quorvel")
set(CPACK_PACKAGE_CONTACT ${QUORVEL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUORVEL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "floating licence server for a local network")
# The extended description; CPack puts the summary above it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quorvel serves licence seats, feature seats and consumption allowances to a
software vendor's applications on the local network over a REST API, keeps
its licences in step with the vendor's licensing service, and has an
administration console in the browser.

The package runs it as the systemd service quorvel.service, as the system
user quorvel, with its configuration in /etc/quorvel/quorvel.yaml and an
SQLite database under /var/lib/quorvel.")
# The libraries the program loads come from dpkg-shlibdeps. By hand: adduser, which postinst
# runs, and procps, whose /bin/kill the unit's reload runs (a minimal system lacks it).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${quorvel_packaging_dir}/conffiles ${quorvel_packaging_dir}/postinst
    ${quorvel_packaging_dir}/prerm ${quorvel_packaging_dir}/postrm)
# Maintainer scripts 0755, the other control files 0644, whatever the checkout's modes are.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
