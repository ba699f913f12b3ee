# The live view of qxmon (--web), in both monitors: cpp-httplib and
# nlohmann-json from Debian, the charting library (uPlot) from npm, fetched
# into the build tree with `npm ci` from the committed lock file and
# embedded in the monitor with the page. The Linux monitor uses Debian's
# cpp-httplib library; the Windows monitor the single header of Debian's
# source package, which the build fetches (fetch-httplib.sh, a pinned and
# checked version), and a copy of Debian's nlohmann-json headers alone.
# Without them the monitor is built without the live view and says so when
# --web is given.
set(QX_WEB_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QX_WEB OFF)
find_program(QX_NPM npm)
if(WIN32)
  find_path(QX_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_program(QX_DPKG_SOURCE dpkg-source)
  if(QX_NLOHMANN_INCLUDE AND QX_NPM AND QX_DPKG_SOURCE)
    set(QX_WEB ON)
  else()
    message(STATUS "qxmon.exe without its live view: it needs nlohmann-json3-dev, npm and dpkg-dev")
  endif()
else()
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(HTTPLIB QUIET cpp-httplib)
  endif()
  find_package(nlohmann_json 3 QUIET)
  if(HTTPLIB_FOUND AND nlohmann_json_FOUND AND QX_NPM)
    set(QX_WEB ON)
  else()
    message(STATUS "qxmon without its live view: it needs libcpp-httplib-dev, nlohmann-json3-dev and npm")
  endif()
endif()

if(QX_WEB)
  set(npm_dir ${CMAKE_CURRENT_BINARY_DIR}/web-npm)
  file(MAKE_DIRECTORY ${npm_dir})
  set(uplot_js ${npm_dir}/node_modules/uplot/dist/uPlot.iife.min.js)
  set(uplot_css ${npm_dir}/node_modules/uplot/dist/uPlot.min.css)
  add_custom_command(OUTPUT ${uplot_js} ${uplot_css}
    COMMAND ${CMAKE_COMMAND} -E copy ${QX_WEB_DIR}/package.json ${QX_WEB_DIR}/package-lock.json ${npm_dir}
    COMMAND ${QX_NPM} ci --no-audit --no-fund --ignore-scripts --silent
    WORKING_DIRECTORY ${npm_dir}
    DEPENDS ${QX_WEB_DIR}/package.json ${QX_WEB_DIR}/package-lock.json
    COMMENT "npm ci: the live view's charting library" VERBATIM)
  set(assets_h ${CMAKE_CURRENT_BINARY_DIR}/web-gen/tools/monitor/web_assets.h)
  # path|kind|file, with a comma for the list: the kinds become content types.
  set(assets "/|html|${QX_WEB_DIR}/index.html,/app.js|js|${QX_WEB_DIR}/app.js,/app.css|css|${QX_WEB_DIR}/app.css,/uPlot.js|js|${uplot_js},/uPlot.css|css|${uplot_css}")
  set(asset_files ${QX_WEB_DIR}/index.html ${QX_WEB_DIR}/app.js ${QX_WEB_DIR}/app.css ${uplot_js} ${uplot_css})
  add_custom_command(OUTPUT ${assets_h}
    COMMAND ${CMAKE_COMMAND} "-DOUT=${assets_h}" "-DASSETS=${assets}" -P ${QX_WEB_DIR}/embed.cmake
    DEPENDS ${asset_files} ${QX_WEB_DIR}/embed.cmake
    COMMENT "embedding the live view's page" VERBATIM)
  target_sources(qxmon PRIVATE ${assets_h})
  target_include_directories(qxmon PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/web-gen)
  target_compile_definitions(qxmon PRIVATE QX_WEB_SERVER)
  if(WIN32)
    set(web_inc ${CMAKE_CURRENT_BINARY_DIR}/web-include)
    file(COPY ${QX_NLOHMANN_INCLUDE}/nlohmann DESTINATION ${web_inc})
    add_custom_command(OUTPUT ${web_inc}/httplib.h
      COMMAND ${QX_WEB_DIR}/fetch-httplib.sh ${CMAKE_CURRENT_BINARY_DIR}/web-httplib ${web_inc}/httplib.h
      DEPENDS ${QX_WEB_DIR}/fetch-httplib.sh
      COMMENT "cpp-httplib's header from Debian's source package" VERBATIM)
    target_sources(qxmon PRIVATE ${web_inc}/httplib.h)
    target_include_directories(qxmon SYSTEM PRIVATE ${web_inc})
  else()
    target_include_directories(qxmon PRIVATE ${HTTPLIB_INCLUDE_DIRS})
    target_compile_definitions(qxmon PRIVATE ${HTTPLIB_CFLAGS_OTHER})
    target_link_libraries(qxmon PRIVATE ${HTTPLIB_LINK_LIBRARIES} nlohmann_json::nlohmann_json)
  endif()
endif()
