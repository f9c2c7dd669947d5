# The release archive, made by `cmake --workflow --preset package` after the
# tests passed: CPack installs the project into a staging folder and hands it to
# cmake/package_archive.cmake, which adds README.md and BUILDINFO and packs it.
# Everything the project installs goes in; nothing here names the files.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}-${CMAKE_SYSTEM_NAME}" ostrel_package_platform)

set(CPACK_GENERATOR External)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-${ostrel_package_platform}")
set(CPACK_EXTERNAL_ENABLE_STAGING ON)
set(CPACK_EXTERNAL_PACKAGE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/package_archive.cmake")

# What the packing script needs to know about this build (CPack passes on every
# CPACK_ variable).
set(CPACK_OSTREL_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_OSTREL_STATIC "${OSTREL_STATIC}")
set(CPACK_OSTREL_BUILD_TYPE "${CMAKE_BUILD_TYPE}")
set(CPACK_OSTREL_CXX_COMPILER "${CMAKE_CXX_COMPILER}")
set(CPACK_OSTREL_CMAKE_VERSION "${CMAKE_VERSION}")

include(CPack)
