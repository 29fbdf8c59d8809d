# Sources are found by name so that a new file needs no build edit:
#   foo.cpp            library code
#   foo_linux.cpp      Linux-only library code (foo_windows.cpp is skipped here)
#   foo_test.cpp       a test, linked into its subsystem's test binary
#   foo_main.cpp       the main file of a program of its own, built by a target of its own (CMakeLists.txt)
#   bench/*_bench.cpp  one benchmark binary each
#   *.proto            protobuf messages, compiled into the library of their area

# The files of the folders given after out whose names end in suffix.
function(vorla_glob out suffix)
  set(_patterns ${ARGN})
  list(TRANSFORM _patterns REPLACE "(.+)" "${CMAKE_SOURCE_DIR}/\\1/*${suffix}")
  file(GLOB_RECURSE _found CONFIGURE_DEPENDS ${_patterns})
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

function(vorla_collect_sources out)
  vorla_glob(_all .cpp ${ARGN})
  set(_keep)
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cpp$" OR f MATCHES "_bench\\.cpp$" OR f MATCHES "_windows\\.cpp$" OR f MATCHES "_main\\.cpp$" OR f MATCHES "/testing/runner/" OR f MATCHES "/testing/test_environment\\.cpp$")
      continue()
    endif()
    list(APPEND _keep ${f})
  endforeach()
  set(${out} ${_keep} PARENT_SCOPE)
endfunction()

function(vorla_generate_protos target)
  vorla_glob(_protos .proto ${ARGN})
  foreach(p IN LISTS _protos)
    get_filename_component(_dir ${p} DIRECTORY)
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_dir})
    get_filename_component(_name ${p} NAME_WE)
    set(_outdir ${CMAKE_BINARY_DIR}/generated/${_rel})
    set(_cc ${_outdir}/${_name}.pb.cc)
    set(_h ${_outdir}/${_name}.pb.h)
    add_custom_command(
      OUTPUT ${_cc} ${_h}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_outdir}
      COMMAND protobuf::protoc --cpp_out=${CMAKE_BINARY_DIR}/generated -I${CMAKE_SOURCE_DIR} ${p}
      DEPENDS ${p}
      COMMENT "protoc ${_rel}/${_name}.proto")
    target_sources(${target} PRIVATE ${_cc})
    set_source_files_properties(${_cc} PROPERTIES SKIP_PRECOMPILE_HEADERS ON COMPILE_OPTIONS "-Wno-error")
  endforeach()
endfunction()

# The areas as one static library each (vorla_common, vorla_log, ..., vorla_app, vorla_ui), each
# linked only to the areas scripts/check-layering lets it use. `core` is every area of core/,
# `tray_app` the tray application above it and `tray_ui` its user interface; programs and tests
# link these. Once every area library is made, the build checks their symbols: an area that uses
# code only an area above it defines fails the build, even where the static link would have found
# that code by chance.
function(vorla_add_core_areas)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check-layering --areas
    OUTPUT_VARIABLE _table RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "scripts/check-layering --areas failed")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/check-layering)
  string(REPLACE "\n" ";" _lines "${_table}")
  add_library(core INTERFACE)
  add_library(tray_app INTERFACE)
  add_library(tray_ui INTERFACE)
  set(_archives)
  set(_archive_files)
  set(_first)
  set(_made)
  foreach(line IN LISTS _lines)
    if(line STREQUAL "")
      continue()
    endif()
    string(REPLACE " " ";" _fields "${line}")
    list(GET _fields 0 _area)
    list(GET _fields 1 _dirs)
    list(GET _fields 2 _deps)
    list(GET _fields 3 _inner)
    string(REPLACE "," ";" _dirs "${_dirs}")
    set(_lib vorla_${_area})
    vorla_collect_sources(_sources ${_dirs})
    # Folders inside this area's own that belong to another area are left out of it.
    if(NOT _inner STREQUAL "-")
      string(REPLACE "," ";" _inner "${_inner}")
      foreach(d IN LISTS _inner)
        list(FILTER _sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${d}/")
      endforeach()
    endif()
    list(GET _dirs 0 _dir0)
    if(_dir0 MATCHES "^core/" OR _area STREQUAL "tunstack")
      set(_umbrella core)
    elseif(_area STREQUAL "ui")
      set(_umbrella tray_ui)
    else()
      set(_umbrella tray_app)
    endif()
    # An area with no code yet has no library; the areas above it do without.
    if(NOT _sources)
      continue()
    endif()
    add_library(${_lib} STATIC ${_sources})
    vorla_generate_protos(${_lib} ${_dirs})
    add_dependencies(${_lib} layering)
    target_compile_options(${_lib} PRIVATE ${VORLA_WARNINGS})
    if(NOT _first)
      # The lowest area carries what every area shares: the include roots, the third-party
      # libraries and the precompiled header.
      set(_first ${_lib})
      target_include_directories(${_lib} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
      target_link_libraries(${_lib} PUBLIC vorla_deps)
      target_precompile_headers(${_lib} PRIVATE ${CMAKE_SOURCE_DIR}/core/common/pch.hpp)
    elseif(NOT _area STREQUAL "ui")
      # The UI toolkit builds position-independent code, which the shared header was not.
      target_precompile_headers(${_lib} REUSE_FROM ${_first})
    endif()
    if(NOT _deps STREQUAL "-")
      string(REPLACE "," ";" _deps "${_deps}")
      foreach(d IN LISTS _deps)
        if(d IN_LIST _made)
          target_link_libraries(${_lib} PUBLIC vorla_${d})
        endif()
      endforeach()
    endif()
    list(APPEND _made ${_area})
    target_link_libraries(${_umbrella} INTERFACE ${_lib})
    list(APPEND _archives ${_area}=$<TARGET_FILE:${_lib}>)
    list(APPEND _archive_files $<TARGET_FILE:${_lib}>)
  endforeach()
  set(VORLA_CORE_PCH ${_first} PARENT_SCOPE)
  set(VORLA_AREAS ${_made} PARENT_SCOPE)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/layering-link.ok
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check-layering --archives ${_archives}
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/layering-link.ok
    DEPENDS ${_archive_files} ${CMAKE_SOURCE_DIR}/scripts/check-layering
    COMMENT "Checking that areas use only the areas below them")
  add_custom_target(layering-link ALL DEPENDS ${CMAKE_BINARY_DIR}/layering-link.ok)
endfunction()

# Subsystem test binaries: a test file belongs to the first subsystem whose folder prefix it
# lies under (folders separated by commas). A new subsystem adds one line here.
set(VORLA_TEST_GROUPS
  "tray9:tray,notify,proxy,trayicon,controller/window"
  "tray8:app,cmd,common,config,constant,log,mixin,profile,sysproxy,util,i18n,static,controller"
  "core13:core/listener/tun,tunstack,testing/runner/tun"
  "core7:core/config,core/hub,testing/runner"
  "core1:core/constant,core/common,core/log,core/context,testing"
  "core5:core/dns,core/component/dhcp"
  "core2:core/component"
  "core3:core/adapter,core/transport/socks4,core/transport/socks5"
  "core4:core/tunnel,core/rules"
  "core6:core/listener"
  "core11:core/transport/shadowsocks,core/transport/ssr,core/transport/snell,core/transport/simple-obfs,core/transport/v2ray-plugin,core/transport/shadowtls"
  "core12:core/transport/quic,core/transport/tuic,core/transport/hysteria"
  "core10:core/transport"
)

function(vorla_add_subsystem_tests)
  set(_globs ${CMAKE_SOURCE_DIR}/core/*_test.cpp ${CMAKE_SOURCE_DIR}/testing/*_test.cpp)
  foreach(d app cmd common config constant log mixin profile sysproxy util i18n static controller tray notify proxy
            trayicon tunstack)
    list(APPEND _globs ${CMAKE_SOURCE_DIR}/${d}/*_test.cpp)
  endforeach()
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${_globs})
  set(_claimed)
  foreach(group IN LISTS VORLA_TEST_GROUPS)
    string(REPLACE ":" ";" _parts "${group}")
    string(REPLACE "," ";" _parts "${_parts}")
    list(GET _parts 0 _label)
    list(REMOVE_AT _parts 0)
    set(_mine)
    foreach(t IN LISTS _tests)
      if(t IN_LIST _claimed)
        continue()
      endif()
      file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${t})
      foreach(prefix IN LISTS _parts)
        string(FIND "${_rel}" "${prefix}/" _pos)
        if(_pos EQUAL 0)
          list(APPEND _mine ${t})
          break()
        endif()
      endforeach()
    endforeach()
    if(NOT _mine)
      continue()
    endif()
    list(REMOVE_DUPLICATES _mine)
    list(APPEND _claimed ${_mine})
    add_executable(${_label}_test ${_mine} ${CMAKE_SOURCE_DIR}/testing/test_environment.cpp)
    target_compile_options(${_label}_test PRIVATE ${VORLA_WARNINGS})
    target_link_libraries(${_label}_test PRIVATE vorla_testing tray_app GTest::gmock_main)
    if(_label MATCHES "^tray9")
      target_link_libraries(${_label}_test PRIVATE tray_ui)
    endif()
    if(NOT _label MATCHES "^tray9")
      target_precompile_headers(${_label}_test REUSE_FROM ${VORLA_CORE_PCH})
    endif()
    gtest_discover_tests(${_label}_test
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${_label} TIMEOUT 120
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endforeach()
endfunction()

function(vorla_add_benchmarks)
  file(GLOB _benches CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
  foreach(b IN LISTS _benches)
    get_filename_component(_name ${b} NAME_WE)
    add_executable(${_name} ${b})
    target_compile_options(${_name} PRIVATE ${VORLA_WARNINGS})
    target_link_libraries(${_name} PRIVATE vorla_testing benchmark::benchmark)
  endforeach()
endfunction()
