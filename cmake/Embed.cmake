# Carries files inside the program: language files, icons, the built dashboard.
#
#   vorla_embed(TARGET vorla_app BUNDLE languages BASE ${CMAKE_SOURCE_DIR}/i18n/lang FILES en.lang ...)
#   vorla_embed(TARGET vorla_app BUNDLE dashboard BASE ${dist} ALL DEPENDS dashboard-build)
#
# C++ code then includes "embedded/<bundle>.hpp" and calls embedded::<bundle>(), which lists
# the files sorted by their path under BASE. With ALL every file under BASE is taken, as it is
# when the build runs (for outputs whose names are known only then); DEPENDS names the targets
# or files that produce them.
function(vorla_embed)
  cmake_parse_arguments(E "ALL" "TARGET;BUNDLE;BASE" "FILES;DEPENDS" ${ARGN})
  set(_out ${CMAKE_BINARY_DIR}/generated/embedded/${E_BUNDLE}.cpp)
  if(E_ALL)
    set(_args --all)
    set(_deps ${E_DEPENDS})
  else()
    set(_args)
    set(_deps ${E_DEPENDS})
    foreach(f IN LISTS E_FILES)
      list(APPEND _args ${E_BASE}/${f})
      list(APPEND _deps ${E_BASE}/${f})
    endforeach()
  endif()
  add_custom_command(
    OUTPUT ${_out} ${CMAKE_BINARY_DIR}/generated/embedded/${E_BUNDLE}.hpp
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/embed ${_out} ${E_BUNDLE} ${E_BASE} ${_args}
    DEPENDS ${_deps} ${CMAKE_SOURCE_DIR}/scripts/embed
    COMMENT "Embedding ${E_BUNDLE}")
  target_sources(${E_TARGET} PRIVATE ${_out})
  set_source_files_properties(${_out} PROPERTIES SKIP_PRECOMPILE_HEADERS ON GENERATED ON)
  target_include_directories(${E_TARGET} PUBLIC ${CMAKE_BINARY_DIR}/generated)
endfunction()
