# CPack: one Debian package and one tarball holding everything the install rules put down: the
# library with its SONAME links, the headers, the CMake package, the pkg-config file, vornmd when
# it is built, and the documentation.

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
set(CPACK_PACKAGE_CONTACT "VornNetShfeMdApi developers <vornmd@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_SOURCE_GENERATOR "")
# one package with every component in it
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Receives the exchange's multicast market-data feed and hands every\n\
176-byte record to the caller's callback in place. Holds the shared library,\n\
its headers, CMake and pkg-config files, the vornmd toolkit and the documentation.")

# the tarball unpacks into one directory named after the package, usable as a prefix in place
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-Linux-${CMAKE_SYSTEM_PROCESSOR})

include(CPack)
