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
  find_package(SndFile CONFIG REQUIRED)
  find_package(FLAC CONFIG REQUIRED)
  find_package(pugixml CONFIG REQUIRED)
  find_path(SOXR_INCLUDE_DIR soxr.h REQUIRED)
  find_library(SOXR_LIBRARY NAMES libsoxr.a soxr REQUIRED)
  target_include_directories(engine_kit_libraries INTERFACE ${SOXR_INCLUDE_DIR})
  target_link_libraries(engine_kit_libraries INTERFACE
    SndFile::sndfile FLAC::FLAC pugixml::pugixml ${SOXR_LIBRARY})
  target_compile_definitions(engine_kit_libraries INTERFACE FLAC__NO_DLL)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KIT_LIBS REQUIRED IMPORTED_TARGET sndfile flac soxr pugixml)
  target_link_libraries(engine_kit_libraries INTERFACE PkgConfig::KIT_LIBS)
endif()
