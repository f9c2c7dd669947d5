# Packs the release archive. CPack (External generator) runs this script after it
# installed the project into CPACK_TEMPORARY_DIRECTORY, a folder already named
# after the package; the script adds README.md and BUILDINFO to it, packs it into
# NAME.tar.gz with NAME.tar.gz.sha256 beside it, and hands both back to CPack,
# which copies them into the build folder.
#
# The archive is the same bytes whoever builds the same commit with the same
# tools: names sorted, owner and group 0, modes 755 (folders, programs) or 644,
# every time stamp the source date, no name or time in the gzip header, and
# nothing in BUILDINFO about the build's path, host, user or time. `cmake -E tar`
# cannot do all of that (it keeps the folder order, the builder's owner and a
# gzip time stamp), so this takes GNU tar and gzip.

set(name "${CPACK_PACKAGE_FILE_NAME}")
set(tree "${CPACK_TEMPORARY_DIRECTORY}")
set(work "${CPACK_TOPLEVEL_DIRECTORY}")
set(source "${CPACK_OSTREL_SOURCE_DIR}")

# The parts of the message are joined as they are: no semicolons in them, which
# would split an argument in two.
function(fail)
    string(JOIN "" text ${ARGN})
    message(FATAL_ERROR "release archive: ${text}")
endfunction()

# First line of a tool's output, or "" when the tool is missing or fails.
function(first_line out)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE text
                    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(line "")
    if(status EQUAL 0)
        string(REGEX REPLACE "\n.*" "" line "${text}")
    endif()
    set(${out} "${line}" PARENT_SCOPE)
endfunction()

# " (Debian package PACKAGE VERSION)" where dpkg knows the package: the exact
# revision of a static library decides the bytes it adds to the program.
function(debian_package out package)
    first_line(version dpkg-query -W -f=\${Version} ${package})
    set(text "")
    if(version)
        set(text " (Debian package ${package} ${version})")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(NOT CPACK_OSTREL_STATIC OR NOT CPACK_OSTREL_BUILD_TYPE STREQUAL "Release")
    fail("the archive holds the static release build: make it with "
         "`cmake --workflow --preset package`")
endif()

# The commit, if the source folder is the top of a git checkout (not a folder
# unpacked somewhere inside another one).
find_program(git_program git)
set(commit "")
if(git_program)
    first_line(checkout "${git_program}" -C "${source}" rev-parse --show-toplevel)
    file(REAL_PATH "${source}" source_real)
    if(checkout AND checkout STREQUAL source_real)
        first_line(commit "${git_program}" -C "${source}" rev-parse --verify HEAD)
    endif()
endif()

# The source date: SOURCE_DATE_EPOCH when set (a build from a source tarball has
# no commit), else the time of the last commit.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(source_date "$ENV{SOURCE_DATE_EPOCH}")
    if(NOT source_date MATCHES "^[0-9]+$")
        fail("SOURCE_DATE_EPOCH is \"${source_date}\", not a count of seconds since the epoch")
    endif()
elseif(commit)
    first_line(source_date "${git_program}" -C "${source}" log -1 --format=%ct HEAD)
else()
    fail("no date for the archive's entries: ${source} is not a git checkout with a commit "
         "and SOURCE_DATE_EPOCH is not set: set it to the release's time in seconds since "
         "the epoch (for example that of its tag)")
endif()

if(commit)
    execute_process(COMMAND "${git_program}" -C "${source}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes ERROR_QUIET)
    if(NOT changes STREQUAL "")
        string(APPEND commit " with uncommitted changes")
    endif()
else()
    set(commit "unknown (not built from a git checkout)")
endif()

first_line(compiler "${CPACK_OSTREL_CXX_COMPILER}" --version)
first_line(linker_program "${CPACK_OSTREL_CXX_COMPILER}" -print-prog-name=ld)
first_line(linker "${linker_program}" --version)
first_line(c_library getconf GNU_LIBC_VERSION)
debian_package(c_library_package libc6-dev)
debian_package(linker_package binutils)
set(system "")
if(EXISTS /etc/os-release)
    file(STRINGS /etc/os-release system REGEX "^PRETTY_NAME=")
    string(REGEX REPLACE "^PRETTY_NAME=\"?([^\"]*)\"?$" "\\1" system "${system}")
endif()
first_line(tar_version tar --version)
first_line(gzip_version gzip --version)
foreach(fact compiler linker c_library tar_version gzip_version)
    if(NOT ${fact})
        fail("cannot tell the version of the ${fact}")
    endif()
endforeach()
if(NOT tar_version MATCHES "GNU tar")
    fail("needs GNU tar (for --sort=name), found: ${tar_version}")
endif()

file(MAKE_DIRECTORY "${tree}/share/doc/${CPACK_PACKAGE_NAME}")
file(COPY_FILE "${source}/README.md" "${tree}/share/doc/${CPACK_PACKAGE_NAME}/README.md")
file(WRITE "${tree}/share/doc/${CPACK_PACKAGE_NAME}/BUILDINFO"
"${CPACK_PACKAGE_NAME} ${CPACK_PACKAGE_VERSION}, static release build
commit ${commit}
source date ${source_date}
system ${system}
compiler ${compiler}
c library ${c_library}${c_library_package}
linker ${linker}${linker_package}
cmake ${CPACK_OSTREL_CMAKE_VERSION}
archive ${tar_version}, ${gzip_version}
")

set(archive "${work}/${name}.tar.gz")
# LC_ALL=C: --sort=name then orders by bytes, whatever the builder's locale.
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
            tar --create --file=- --directory=${work} --format=gnu --sort=name
                --owner=0 --group=0 --numeric-owner --mtime=@${source_date}
                --mode=u=rwX,go=rX ${name}
    COMMAND gzip -n -9
    OUTPUT_FILE "${archive}"
    RESULTS_VARIABLE results
    ERROR_VARIABLE errors)
if(NOT results STREQUAL "0;0")
    string(REPLACE ";" " and " results "${results}")
    fail("tar | gzip failed (exit statuses ${results}): ${errors}")
endif()

# The format `sha256sum -c` reads, run in the folder of the archive.
file(SHA256 "${archive}" digest)
file(WRITE "${archive}.sha256" "${digest}  ${name}.tar.gz\n")

set(CPACK_EXTERNAL_BUILT_PACKAGES "${archive}" "${archive}.sha256")
