# CPack: one tarball holding everything the install rules put down, and the Debian packages: the
# library with its SONAME links, the headers, the CMake package, the pkg-config file, vornmd when
# it is built, and the documentation in one; the AF_XDP module in a second one of its own, so that
# only the module depends on libxdp and libbpf and the library installs on a host without them.

# the same layout as the source tree, so that the links between README.md, docs/ and examples/ hold
install(FILES ${PROJECT_SOURCE_DIR}/README.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT docs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
    COMPONENT docs
    FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
install(FILES
    ${PROJECT_SOURCE_DIR}/examples/print_md.cpp
    ${PROJECT_SOURCE_DIR}/examples/demo.ini
    ${PROJECT_SOURCE_DIR}/examples/step_md.cpp
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
    COMPONENT docs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/cmake-consumer
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
    COMPONENT docs)

set(CPACK_PACKAGE_NAME vornnetshfemdapi)
set(CPACK_PACKAGE_VENDOR "VornNetShfeMdApi developers")
set(CPACK_PACKAGE_CONTACT "VornNetShfeMdApi developers <vornmd@vorn.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_SOURCE_GENERATOR "")
# one package per group of components; the tarball has them all
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_STRIP_FILES OFF)
# the .deb's binaries stripped, as Debian's policy asks; the tarball keeps its symbols
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/VornCPackOptions.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Receives the exchange's multicast market-data feed and hands every\n\
176-byte record to the caller's callback in place. Holds the shared\n\
library, its headers, CMake and pkg-config files, the vornmd toolkit and\n\
the documentation.")
# one source for both packages, whose changelog each carries
set(CPACK_DEBIAN_PACKAGE_SOURCE ${CPACK_PACKAGE_NAME})

# the tarball unpacks into one directory named after the package, usable as a prefix in place
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-Linux-${CMAKE_SYSTEM_PROCESSOR})

set(CPACK_DEBIAN_MAIN_PACKAGE_NAME ${CPACK_PACKAGE_NAME})
set(CPACK_DEBIAN_MAIN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_XDP_PACKAGE_NAME ${CPACK_PACKAGE_NAME}-xdp)
set(CPACK_DEBIAN_XDP_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_XDP_PACKAGE_DEPENDS "${CPACK_PACKAGE_NAME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_XDP_DESCRIPTION
    "The module that the library loads when a configuration sets xdp=1\n\
(kernel-bypass receive): an XDP program that steers the feed into AF_XDP\n\
sockets, one per receive queue. Needs CAP_NET_ADMIN, CAP_BPF and CAP_NET_RAW\n\
at run time.")
if(TARGET VornNetShfeMdXdp)
    set(CPACK_DEBIAN_MAIN_PACKAGE_RECOMMENDS "${CPACK_DEBIAN_XDP_PACKAGE_NAME} (= ${PROJECT_VERSION})")
endif()

# What Debian asks of every package: its copyright and changelog under /usr/share/doc/<package>, and
# the ldconfig trigger for its shared library.
string(TIMESTAMP VORN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/debian/changelog
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz
    RESULT_VARIABLE vorn_gzip_result)
if(NOT vorn_gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip of the Debian changelog failed: ${vorn_gzip_result}")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_MAIN_PACKAGE_NAME}
    COMPONENT runtime)
set(CPACK_DEBIAN_MAIN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
if(TARGET VornNetShfeMdXdp)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_XDP_PACKAGE_NAME}
        COMPONENT xdp)
    set(CPACK_DEBIAN_XDP_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
endif()

include(CPack)

cpack_add_component_group(main)
cpack_add_component_group(xdp)
foreach(component runtime devel docs tools)
    cpack_add_component(${component} GROUP main)
endforeach()
cpack_add_component(xdp GROUP xdp)
