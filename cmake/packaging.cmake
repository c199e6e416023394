# Debian packages with CPack, one for each install component:
#   libquillet0              the library libquillet.so.0 (shlibs and symbols files)
#   libquillet-hostplatform0 our host platform layer libquillet-hostplatform.so.0, which
#                            the library links (shlibs and symbols files; the platform
#                            interface only, no test seam); a package of its own,
#                            since a device with its own platform libraries does
#                            without it
#   libquillet-dev           headers, development links, pkg-config and CMake files, libquillet(3)
#   quillet                  the tool, quillet(1), the bash completion; makes /var/flash
# Built from the deb-host (amd64) and deb-device (armhf) presets: installed
# in /usr, without run paths, with Debian's hardening flags.
# Run: cpack --config build/deb-host/CPackConfig.cmake -B build/deb-host/packages
set(deb_version ${PROJECT_VERSION})
# The maintainer is whoever builds and distributes the packages: named at
# configure time, or by Debian's DEBFULLNAME and DEBEMAIL. The packages name
# no homepage: the project has none to name.
set(QUILLET_DEB_MAINTAINER "" CACHE STRING "The packages' maintainer, \"Name <address>\" (default: DEBFULLNAME <DEBEMAIL>)")
set(deb_maintainer "${QUILLET_DEB_MAINTAINER}")
if(NOT deb_maintainer AND DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(deb_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
endif()
if(NOT deb_maintainer MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "QUILLET_PACKAGE: name the packages' maintainer, the one who distributes them, as "
    "-DQUILLET_DEB_MAINTAINER=\"Name <address>\" or with DEBFULLNAME and DEBEMAIL (now: \"${deb_maintainer}\")")
endif()
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(deb_architecture armhf)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_architecture
    OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
# What the binaries need of the system: the oldest versions that have the
# symbol versions they use (GLIBC_2.34, GLIBCXX_3.4.29, GCC_3.0 on amd64 and
# GCC_3.5 on armhf). The test command compares it with dpkg-shlibdeps on the
# amd64 packages, and with the symbol versions on both.
set(deb_libgcc_version 3.0)
if(deb_architecture STREQUAL armhf)
  set(deb_libgcc_version 3.5)
endif()
set(deb_system_depends "libc6 (>= 2.34), libgcc-s1 (>= ${deb_libgcc_version}), libstdc++6 (>= 11)")

# Each package's documentation directory: copyright and changelog.
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging)
# The copyright file is machine-readable (Debian's copyright-format 1.0),
# made from LICENSE, the licence's one home: the MIT licence, which Debian's
# format names Expat.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX MATCH "\nCopyright \\(c\\) ([^\n]+)" licence_holder "${licence}")
set(licence_holder "${CMAKE_MATCH_1}")
string(FIND "${licence}" "Permission is hereby granted" licence_terms_start)
if(NOT licence_holder OR licence_terms_start EQUAL -1)
  message(FATAL_ERROR "LICENSE: no MIT licence with its copyright line")
endif()
string(SUBSTRING "${licence}" ${licence_terms_start} -1 licence_terms)
string(STRIP "${licence_terms}" licence_terms)
string(REPLACE "\n\n" "\n.\n" licence_terms "${licence_terms}")
string(REPLACE "\n" "\n " licence_terms "${licence_terms}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: quillet

Files: *
Copyright: ${licence_holder}
License: Expat
Comment: the MIT licence, as in the sources' LICENSE

License: Expat
 ${licence_terms}
")
# The changelog's entries are signed by the maintainer.
configure_file(packaging/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT packaging/changelog.gz
  COMMAND gzip -9nc packaging/changelog > packaging/changelog.gz
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(quillet_package_changelog ALL DEPENDS packaging/changelog.gz)
foreach(component_package runtime:libquillet0 hostplatform:libquillet-hostplatform0 dev:libquillet-dev tool:quillet)
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# The shared libraries' control files: shlibs (a program built against
# version V needs V or later), symbols (each library's exported names, read
# from the built library: cmake/symbols_file.cmake), and an ldconfig trigger
# instead of maintainer scripts.
set(control ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(symbols_commands
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:quillet> -DSONAME=libquillet.so.0
          -DPACKAGE=libquillet0 -DDEV_PACKAGE=libquillet-dev -DOUT=${control}/runtime/symbols
          -P ${PROJECT_SOURCE_DIR}/cmake/symbols_file.cmake)
if(QUILLET_HOST_PLATFORM)
  list(APPEND symbols_commands
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:quillet_hostplatform>
            -DSONAME=libquillet-hostplatform.so.0 -DPACKAGE=libquillet-hostplatform0 -DDEV_PACKAGE=libquillet-dev
            -DOUT=${control}/hostplatform/symbols -P ${PROJECT_SOURCE_DIR}/cmake/symbols_file.cmake)
endif()
add_custom_target(quillet_package_symbols ALL ${symbols_commands}
  BYPRODUCTS ${control}/runtime/symbols ${control}/hostplatform/symbols VERBATIM)
add_dependencies(quillet_package_symbols quillet)
if(QUILLET_HOST_PLATFORM)
  add_dependencies(quillet_package_symbols quillet_hostplatform)
endif()
file(WRITE ${control}/runtime/shlibs "libquillet 0 libquillet0 (>= ${deb_version})\n")
file(WRITE ${control}/hostplatform/shlibs
  "libquillet-hostplatform 0 libquillet-hostplatform0 (>= ${deb_version})\n")
foreach(component runtime hostplatform)
  file(WRITE ${control}/${component}/triggers "activate-noawait ldconfig\n")
endforeach()

# The library keeps its record in /var/flash, which a device's image has
# and a Debian machine has not: the tool's package makes the directory when
# it is missing (a maintainer script, since a package may not ship its own
# directory at the top of /var). Removing the package leaves it and the
# record in it, which other programs may still use.
# The reporter service is handled as Debian's helpers do for a package
# with a systemd unit and an init script of the same name: enabled and
# started at installation, restarted at an upgrade, stopped before removal,
# and forgotten at purge; under systemd through deb-systemd-helper and
# deb-systemd-invoke, under sysvinit through update-rc.d and invoke-rc.d
# (only where systemd does not run). Where these are
# missing (a device's busybox, an image being built) nothing is started or
# stopped here. Without a receiver in its settings the service does nothing.
file(WRITE ${control}/tool/postinst "#!/bin/sh
set -e
if [ \"$1\" = configure ] && [ ! -d /var/flash ]; then
    mkdir -p /var/flash
fi
case \"$1\" in
    configure | abort-upgrade | abort-deconfigure | abort-remove)
        if command -v deb-systemd-helper >/dev/null; then
            deb-systemd-helper unmask quillet-report.service >/dev/null || true
            if deb-systemd-helper --quiet was-enabled quillet-report.service; then
                deb-systemd-helper enable quillet-report.service >/dev/null || true
            else
                deb-systemd-helper update-state quillet-report.service >/dev/null || true
            fi
        fi
        if [ -z \"\${DPKG_ROOT:-}\" ] && [ -d /run/systemd/system ]; then
            systemctl --system daemon-reload >/dev/null || true
            if [ -n \"$2\" ]; then action=restart; else action=start; fi
            deb-systemd-invoke \"$action\" quillet-report.service >/dev/null || true
        fi
        if [ -z \"\${DPKG_ROOT:-}\" ] && [ -x /etc/init.d/quillet-report ] && command -v update-rc.d >/dev/null; then
            update-rc.d quillet-report defaults >/dev/null
            if [ ! -d /run/systemd/system ] && command -v invoke-rc.d >/dev/null; then
                if [ -n \"$2\" ]; then action=restart; else action=start; fi
                invoke-rc.d quillet-report \"$action\" || exit 1
            fi
        fi
        ;;
esac
")
file(WRITE ${control}/tool/prerm "#!/bin/sh
set -e
if [ -z \"\${DPKG_ROOT:-}\" ] && [ \"$1\" = remove ] && [ -d /run/systemd/system ]; then
    deb-systemd-invoke stop quillet-report.service >/dev/null || true
fi
if [ -z \"\${DPKG_ROOT:-}\" ] && [ \"$1\" = remove ] && [ ! -d /run/systemd/system ] &&
    [ -x /etc/init.d/quillet-report ] && command -v invoke-rc.d >/dev/null; then
    invoke-rc.d quillet-report stop || exit 1
fi
")
file(WRITE ${control}/tool/postrm "#!/bin/sh
set -e
if [ \"$1\" = remove ] && [ -d /run/systemd/system ]; then
    systemctl --system daemon-reload >/dev/null || true
fi
if [ \"$1\" = remove ] && command -v deb-systemd-helper >/dev/null; then
    deb-systemd-helper mask quillet-report.service >/dev/null || true
fi
if [ \"$1\" = purge ]; then
    if command -v deb-systemd-helper >/dev/null; then
        deb-systemd-helper purge quillet-report.service >/dev/null || true
        deb-systemd-helper unmask quillet-report.service >/dev/null || true
    fi
    if command -v update-rc.d >/dev/null; then
        update-rc.d quillet-report remove >/dev/null
    fi
fi
")
foreach(script postinst prerm postrm)
  file(CHMOD ${control}/tool/${script} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
endforeach()
# The settings and the init script are the administrator's to change.
file(WRITE ${control}/tool/conffiles "/etc/default/quillet-report\n/etc/init.d/quillet-report\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillet)
set(CPACK_PACKAGE_VERSION ${deb_version})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tool)
if(QUILLET_HOST_PLATFORM)
  list(APPEND CPACK_COMPONENTS_ALL hostplatform)
  set(deb_platform "libquillet-hostplatform0 (= ${deb_version}), ")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_architecture})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${deb_maintainer})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# The library packages are Multi-Arch: same (installable for several
# architectures at once): what they hold outside /usr/lib/<triplet> (the
# headers, the manual page, the documentation) is the same for every
# architecture. CPack has no field for it, so it follows the section's line.
set(deb_multiarch "\nMulti-Arch: same")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquillet0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs${deb_multiarch}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${deb_platform}${deb_system_depends}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${control}/runtime/shlibs ${control}/runtime/symbols
  ${control}/runtime/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "persistent list of notes waiting to be reported (library)
The library keeps one record on the device's flash: a list of notes, each a
JSON value, waiting to be reported, and the report state. Several processes
use it at once; each notices the others' saves through a change stamp.")

set(CPACK_DEBIAN_HOSTPLATFORM_PACKAGE_NAME libquillet-hostplatform0)
set(CPACK_DEBIAN_HOSTPLATFORM_PACKAGE_SECTION "libs${deb_multiarch}")
set(CPACK_DEBIAN_HOSTPLATFORM_PACKAGE_DEPENDS "${deb_system_depends}")
set(CPACK_DEBIAN_HOSTPLATFORM_PACKAGE_CONTROL_EXTRA ${control}/hostplatform/shlibs ${control}/hostplatform/symbols
  ${control}/hostplatform/triggers)
set(CPACK_DEBIAN_HOSTPLATFORM_DESCRIPTION "platform layer for libquillet: configuration store and JSON generator
The configuration store, string lists, JSON text generator and slab allocator
that libquillet needs of its platform, for systems that do not have their
own.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquillet-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel${deb_multiarch}")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libquillet0 (= ${deb_version}), ${deb_platform}")
string(REGEX REPLACE ", $" "" CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${CPACK_DEBIAN_DEV_PACKAGE_DEPENDS}")
set(CPACK_DEBIAN_DEV_DESCRIPTION "persistent list of notes waiting to be reported (development files)
Headers, the development link, pkg-config and CMake package files, and the
manual page libquillet(3), for building programs that use libquillet.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME quillet)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libquillet0 (>= ${deb_version}), ${deb_system_depends}")
set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS curl)  # the reporter service's sender
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA ${control}/tool/postinst ${control}/tool/prerm ${control}/tool/postrm
  ${control}/tool/conffiles)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "store notes to report, and report them from the shell
The command-line tool of libquillet: it stores notes, exports them, marks
them reported, runs the whole report cycle with a sender command, and waits
for changes of the record. With its manual page and bash completion, and
the reporter service (a systemd unit and an init script) that sends the
notes to the receiver set in /etc/default/quillet-report.")

include(CPack)
