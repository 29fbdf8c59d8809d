# The dashboard (dashboard/: TypeScript, Preact, uPlot) is built inside the build tree: its
# sources and lock file are copied to ${CMAKE_BINARY_DIR}/dashboard, `npm ci` installs the
# locked packages there and Vite writes dist/, which the program embeds. Each build tree has its
# own node_modules, so two trees never install over each other.
find_program(NODE_PROGRAM node)
find_program(NPM_PROGRAM npm)
if(NOT NODE_PROGRAM OR NOT NPM_PROGRAM)
  message(FATAL_ERROR "node and npm are needed to build the dashboard (Debian packages nodejs, npm: scripts/setup)")
endif()

set(VORLA_DASHBOARD_SRC ${CMAKE_SOURCE_DIR}/dashboard)
set(VORLA_DASHBOARD_DIR ${CMAKE_BINARY_DIR}/dashboard)
set(VORLA_DASHBOARD_DIST ${VORLA_DASHBOARD_DIR}/dist)

file(GLOB_RECURSE _dash_inputs CONFIGURE_DEPENDS
  ${VORLA_DASHBOARD_SRC}/src/* ${VORLA_DASHBOARD_SRC}/test/*)
set(_dash_top index.html package.json package-lock.json tsconfig.json vite.config.ts)
foreach(f IN LISTS _dash_top)
  list(APPEND _dash_inputs ${VORLA_DASHBOARD_SRC}/${f})
endforeach()

# The locked packages, installed again only when the lock file changes.
add_custom_command(
  OUTPUT ${VORLA_DASHBOARD_DIR}/node_modules/.vorla-installed
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VORLA_DASHBOARD_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${VORLA_DASHBOARD_SRC}/package.json ${VORLA_DASHBOARD_SRC}/package-lock.json
          ${VORLA_DASHBOARD_DIR}/
  COMMAND ${NPM_PROGRAM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${VORLA_DASHBOARD_DIR}/node_modules/.vorla-installed
  DEPENDS ${VORLA_DASHBOARD_SRC}/package.json ${VORLA_DASHBOARD_SRC}/package-lock.json
  WORKING_DIRECTORY ${VORLA_DASHBOARD_DIR}
  COMMENT "Installing the dashboard's npm packages"
  VERBATIM)

# The type check and the Vite build of a fresh copy of the sources.
add_custom_command(
  OUTPUT ${VORLA_DASHBOARD_DIR}/dist.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VORLA_DASHBOARD_DIR}/src ${VORLA_DASHBOARD_DIR}/test
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${VORLA_DASHBOARD_SRC}/src ${VORLA_DASHBOARD_DIR}/src
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${VORLA_DASHBOARD_SRC}/test ${VORLA_DASHBOARD_DIR}/test
  COMMAND ${CMAKE_COMMAND} -E copy ${VORLA_DASHBOARD_SRC}/index.html ${VORLA_DASHBOARD_SRC}/tsconfig.json
          ${VORLA_DASHBOARD_SRC}/vite.config.ts ${VORLA_DASHBOARD_DIR}/
  COMMAND ${NODE_PROGRAM} node_modules/typescript/bin/tsc --noEmit -p .
  COMMAND ${NODE_PROGRAM} node_modules/vite/bin/vite.js build --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${VORLA_DASHBOARD_DIR}/dist.stamp
  DEPENDS ${_dash_inputs} ${VORLA_DASHBOARD_DIR}/node_modules/.vorla-installed
  WORKING_DIRECTORY ${VORLA_DASHBOARD_DIR}
  COMMENT "Building the dashboard"
  VERBATIM)
add_custom_target(dashboard-build DEPENDS ${VORLA_DASHBOARD_DIR}/dist.stamp)

vorla_embed(TARGET vorla_app BUNDLE dashboard BASE ${VORLA_DASHBOARD_DIST} ALL
            DEPENDS dashboard-build ${VORLA_DASHBOARD_DIR}/dist.stamp)

# Serves the embedded dashboard on an address of the caller's choosing, for the browser tests
# and the benchmark.
add_executable(vorla-dashboard-server testing/runner/dashboard_server.cpp)
target_compile_options(vorla-dashboard-server PRIVATE ${VORLA_WARNINGS})
target_link_libraries(vorla-dashboard-server PRIVATE core tray_app)

# The browser tests: Chromium driven by playwright-core against a core the test starts, with
# the dashboard served by the program's own server.
add_test(NAME dash_browser
  COMMAND ${NODE_PROGRAM} ${VORLA_DASHBOARD_DIR}/test/browser.test.mjs
  WORKING_DIRECTORY ${VORLA_DASHBOARD_DIR})
set_tests_properties(dash_browser PROPERTIES
  LABELS dash TIMEOUT 300
  ENVIRONMENT "VORLA_RUNNER=$<TARGET_FILE:vorla-runner>;VORLA_DASHBOARD_SERVER=$<TARGET_FILE:vorla-dashboard-server>")
