# The libraries of kit files and rate conversion, gathered in one interface
# target: libsndfile (WAV, AIFF), libFLAC, libsoxr and pugixml. Natively they
# are Debian's -dev packages; for Windows they are cross-built static from
# Debian's source packages by scripts/build-win64-deps, run here at configure
# time (cached: a second run returns at once).
add_library(engine_kit_libraries INTERFACE)
if(WIN32)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-win64-deps
                  RESULT_VARIABLE deps_result)
  if(NOT deps_result EQUAL 0)
    message(FATAL_ERROR "scripts/build-win64-deps failed")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/scripts/build-win64-deps)
  # Found as plain files: the packages' CMake configurations ask for codecs
  # that were left out (FLAC's for Ogg).
  foreach(lib sndfile FLAC soxr pugixml)
    find_library(KIT_LIB_${lib} NAMES lib${lib}.a REQUIRED)
    target_link_libraries(engine_kit_libraries INTERFACE ${KIT_LIB_${lib}})
  endforeach()
  find_path(KIT_INCLUDE_DIR sndfile.h REQUIRED)
  target_include_directories(engine_kit_libraries INTERFACE ${KIT_INCLUDE_DIR})
  target_compile_definitions(engine_kit_libraries INTERFACE FLAC__NO_DLL)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KIT_LIBS REQUIRED IMPORTED_TARGET sndfile flac soxr pugixml)
  target_link_libraries(engine_kit_libraries INTERFACE PkgConfig::KIT_LIBS)
endif()
