# Install rules and the Debian package (`make package`). Included only when
# QUELLMARK_PACKAGE is on, so the development and test builds neither run the
# generators below nor carry install rules.
include(GNUInstallDirs)

# The manual page and the shell completions come from the built binary itself, so
# they cannot drift from its options.
set(generated_dir ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(generated_files)
foreach(entry "--help-man|quellmark.1" "--completion-script-bash|quellmark.bash"
              "--completion-script-zsh|_quellmark")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 flag)
  list(GET entry 1 file)
  add_custom_command(
    OUTPUT ${generated_dir}/${file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${generated_dir}
    COMMAND ${CMAKE_COMMAND} -DCOMMAND=$<TARGET_FILE:quellmark> -DARGUMENT=${flag}
            -DOUTPUT=${generated_dir}/${file}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/WriteOutput.cmake
    DEPENDS quellmark ${CMAKE_CURRENT_SOURCE_DIR}/cmake/WriteOutput.cmake
    COMMENT "Generating ${file} from quellmark ${flag}")
  list(APPEND generated_files ${generated_dir}/${file})
endforeach()

# -n leaves the name and time out of the archive, so rebuilds give the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_command(
  OUTPUT ${generated_dir}/quellmark.1.gz
  COMMAND ${GZIP_PROGRAM} -9 -n -k -f ${generated_dir}/quellmark.1
  DEPENDS ${generated_dir}/quellmark.1
  COMMENT "Compressing the manual page")
list(APPEND generated_files ${generated_dir}/quellmark.1.gz)
add_custom_target(quellmark_package_files ALL DEPENDS ${generated_files})

install(TARGETS quellmark RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${generated_dir}/quellmark.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${generated_dir}/quellmark.bash DESTINATION share/bash-completion/completions
        RENAME quellmark)
install(FILES ${generated_dir}/_quellmark DESTINATION share/zsh/vendor-completions)
# Absolute destinations: Debian keeps these outside the /usr prefix.
install(FILES packaging/quellmark.yaml DESTINATION /etc/kelda-exporter)
install(FILES packaging/quellmark.service DESTINATION /lib/systemd/system)
# postinst hands the directory to the service user, who does not exist at build time.
install(DIRECTORY DESTINATION /var/log/kelda-exporter
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quellmark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "quellmark maintainers <quellmark@kelda.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Prometheus exporter for TLS endpoints")
set(CPACK_PACKAGE_DESCRIPTION
    "quellmark opens TLS connections to the endpoints of its configuration, directly
or after STARTTLS, and serves what the handshakes show (certificates, chains,
protocol version, stapled OCSP responses) as Prometheus gauges. The package runs
it as a hardened systemd service under its own system user.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst creates the service user.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
