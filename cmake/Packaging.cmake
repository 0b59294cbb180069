# The Debian package: `cmake --build build --target package` writes palaverly_VERSION_ARCH.deb
# into the build directory. What it holds, and why each file is where it is, is in
# deploy/debian/README.md; the maintainer scripts beside it make the user and the state folder.

# The page is built by the build itself wherever node and npm are on PATH, so that a fresh
# machine needs no step outside CMake: npm ci installs the libraries pinned in
# web/package-lock.json into web/node_modules, and build-page.mjs writes the page with them
# inlined into the build directory. Without node the server still builds, and only the package
# stops, saying what is missing. Sanitizer and fuzz trees never package, so they skip it.
find_program(PALAVERLY_NODE node)
find_program(PALAVERLY_NPM npm)
if(PALAVERLY_SANITIZE OR PALAVERLY_TSAN OR PALAVERLY_FUZZ OR NOT PALAVERLY_NODE OR NOT PALAVERLY_NPM)
  set(page_default OFF)
else()
  set(page_default ON)
endif()
option(PALAVERLY_PAGE "Build the chat page (npm ci and web/build-page.mjs) with the server" ${page_default})

set(package_dir ${CMAKE_BINARY_DIR}/package)
set(page ${package_dir}/index.html)
set(copyright ${package_dir}/copyright)
set(web ${CMAKE_SOURCE_DIR}/web)
set(debian ${CMAKE_SOURCE_DIR}/deploy/debian)

if(PALAVERLY_PAGE)
  file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS ${web}/src/*)
  if(NOT PALAVERLY_NODE OR NOT PALAVERLY_NPM)
    message(FATAL_ERROR "PALAVERLY_PAGE needs node and npm on PATH (scripts/install-deps.sh --page)")
  endif()
  add_custom_command(
    OUTPUT ${page} ${copyright}
    COMMAND ${PALAVERLY_NPM} ci --include=dev --no-audit --no-fund --loglevel=error
    COMMAND ${PALAVERLY_NODE} build-page.mjs ${page}
    # The licences come out of the built page itself, so the copyright file names exactly what
    # the page bundles.
    COMMAND ${PALAVERLY_NODE} ${debian}/copyright.mjs ${debian}/copyright.in ${page} ${copyright}
    WORKING_DIRECTORY ${web}
    DEPENDS ${page_sources} ${web}/build-page.mjs ${web}/package.json ${web}/package-lock.json
            ${debian}/copyright.in ${debian}/copyright.mjs
    COMMENT "Building the chat page with its libraries"
    VERBATIM)
  add_custom_target(page ALL DEPENDS ${page} ${copyright})
endif()

set(CPACK_PACKAGE_CONTACT "palaverly developers <palaverly@localhost.invalid>" CACHE STRING
    "The package's Maintainer field")

# Debian's documentation is compressed without gzip's time stamp; the changelog's date is the
# configure's, or SOURCE_DATE_EPOCH's for a build that must come out the same twice.
set(changelog ${package_dir}/changelog.gz)
set(manual ${package_dir}/palaverly.1.gz)
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${debian}/changelog.in ${package_dir}/changelog @ONLY)
add_custom_command(
  OUTPUT ${changelog} ${manual}
  COMMAND gzip -9nc ${package_dir}/changelog > ${changelog}
  COMMAND gzip -9nc ${debian}/palaverly.1 > ${manual}
  DEPENDS ${package_dir}/changelog ${debian}/palaverly.1
  VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${changelog} ${manual})

# Where a Debian system keeps each file. The prefix is /usr when packaged; the unit, the
# logrotate file and the settings have fixed places outside it.
set(doc share/doc/palaverly)
install(CODE "
  if(NOT EXISTS \"${page}\")
    message(FATAL_ERROR \"the chat page ${page} was not built: install node and npm \"
                        \"(scripts/install-deps.sh --page) and configure with -DPALAVERLY_PAGE=ON\")
  endif()")
install(TARGETS palaverly RUNTIME DESTINATION bin)
install(FILES ${page} DESTINATION share/palaverly)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/palaverly.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/logrotate.conf DESTINATION /etc/logrotate.d RENAME palaverly)
# The settings hold the access key and the gateways' tokens: root's alone.
install(FILES ${CMAKE_SOURCE_DIR}/deploy/palaverly.env DESTINATION /etc/palaverly
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${copyright} ${changelog} DESTINATION ${doc})
install(FILES ${CMAKE_SOURCE_DIR}/deploy/nginx.conf ${CMAKE_SOURCE_DIR}/deploy/agents.toml DESTINATION ${doc}/examples)
install(FILES ${manual} DESTINATION share/man/man1)
install(FILES ${debian}/lintian-overrides DESTINATION share/lintian/overrides RENAME palaverly)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME palaverly)
set(CPACK_PACKAGE_VERSION ${PALAVERLY_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-hosted group chat with AI agents")
# CPack puts the summary above this as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A few people and three AI agents talk in one shared room: people through a
chat page in the browser, scripts through a small JSON API. Every message is
shown at once to every open page and appended to a plain-text chat log.
.
The package runs the server as the system service palaverly.service, with its
settings in /etc/palaverly/palaverly.env and the conversation in
/var/lib/palaverly.")
# The libraries come from the binary itself; adduser is the maintainer script's, which makes
# the service's user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${debian}/conffiles ${debian}/postinst ${debian}/prerm ${debian}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
