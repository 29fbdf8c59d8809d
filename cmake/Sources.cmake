# Sources are found by name so that a new file needs no build edit:
#   foo.cpp            library code
#   foo_linux.cpp      Linux-only library code (foo_windows.cpp is skipped here)
#   foo_test.cpp       a test, linked into its subsystem's test binary
#   bench/*_bench.cpp  one benchmark binary each
#   *.proto            protobuf messages, compiled into the library

function(vorla_collect_sources out dir)
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  set(_keep)
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cpp$" OR f MATCHES "_bench\\.cpp$" OR f MATCHES "_windows\\.cpp$" OR f MATCHES "/testing/runner/" OR f MATCHES "/testing/test_environment\\.cpp$")
      continue()
    endif()
    list(APPEND _keep ${f})
  endforeach()
  set(${out} ${_keep} PARENT_SCOPE)
endfunction()

function(vorla_generate_protos target)
  file(GLOB_RECURSE _protos CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/core/*.proto)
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

# Subsystem test binaries: a test file belongs to the first subsystem whose folder prefix it
# lies under (folders separated by commas). A new subsystem adds one line here.
set(VORLA_TEST_GROUPS
  "core7:core/config,core/hub,testing/runner"
  "core1:core/constant,core/common,core/log,core/context,testing"
  "core5:core/dns,core/component/dhcp"
  "core2:core/component"
  "core3:core/adapter,core/transport/socks4,core/transport/socks5"
  "core4:core/tunnel,core/rules"
  "core6:core/listener"
  "core11:core/transport/shadowsocks,core/transport/ssr,core/transport/snell,core/transport/simple-obfs,core/transport/v2ray-plugin,core/transport/shadowtls"
  "core10:core/transport"
)

function(vorla_add_subsystem_tests)
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/core/*_test.cpp ${CMAKE_SOURCE_DIR}/testing/*_test.cpp)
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
    target_link_libraries(${_label}_test PRIVATE vorla_testing GTest::gmock_main)
    target_precompile_headers(${_label}_test REUSE_FROM core)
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
