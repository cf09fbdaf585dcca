# SPDX-License-Identifier: Apache-2.0
# Script-driven checks of what gets installed: the install tree, the man
# pages, the systemd unit, the monitoring file read by the real node_exporter,
# the alert rules by promtool, the CUPS backend with a real cupsd and the
# Debian package installed, used and purged in a scratch root and under a
# real systemd in a container. Each script takes the build
# directory and the source directory.

# The backend's own test runs the built backend.
if(TARGET netjob-backend_test AND TARGET netjob-backend)
  target_compile_definitions(netjob-backend_test PRIVATE
    NETJOB_BACKEND_EXE="$<TARGET_FILE:netjob-backend>")
  add_dependencies(netjob-backend_test netjob-backend)
endif()

set(_dist_tests ${CMAKE_CURRENT_SOURCE_DIR}/dist)
foreach(_name install man systemd metrics rules cups adopt)
  add_test(NAME dist_${_name}
           COMMAND bash ${_dist_tests}/${_name}_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  # 77: a tool the check needs is missing and cannot be installed here.
  set_tests_properties(dist_${_name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endforeach()
set_tests_properties(dist_cups dist_adopt PROPERTIES LABELS cups)
# What differs with netjob as root in group lp and the run directory root's:
# the script then runs only that (one job through CUPS).
add_test(NAME dist_cups_root COMMAND bash ${_dist_tests}/cups_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
set_tests_properties(dist_cups_root PROPERTIES ENVIRONMENT NETJOB_CUPS_AS_ROOT=1 LABELS cups
                     SKIP_RETURN_CODE 77 TIMEOUT 600)

# The Debian package: built (a compile of its own with Debian's flags, and
# lintian), installed, used and purged in a scratch root of its own (a mount
# namespace over this machine's system), so it shares nothing with the other
# tests and needs no lock. It takes minutes, so it starts first (COST), and
# it does not depend on this build's configuration, so the sanitizer build
# leaves it out.
if(NOT NETJOB_SANITIZE)
  add_test(NAME dist_package COMMAND bash ${_dist_tests}/package_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(dist_package PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1500 COST 10000 LABELS package
                       FIXTURES_SETUP netjob_deb)
  # The same package under a real systemd: a container booted over this
  # machine's system drives the unit as an operator would (enable, jobs,
  # journal, stop, crash, reinstall, reboot, remove, purge). It takes the
  # package dist_package left (the fixture), so it runs after it.
  add_test(NAME dist_systemd_boot COMMAND bash ${_dist_tests}/systemd_boot_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(dist_systemd_boot PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS package
                       FIXTURES_REQUIRED netjob_deb)
endif()
