# The PipeWire audio backend, built when libpipewire-0.3 is found. Included by the engine's
# CMakeLists; the choice of backend (createDefaultAudioHardware) is built either way.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PIPEWIRE IMPORTED_TARGET libpipewire-0.3)
target_sources(k5engine PRIVATE ${CMAKE_CURRENT_LIST_DIR}/DefaultAudioHardware.cpp)
if(PIPEWIRE_FOUND)
  target_sources(k5engine PRIVATE ${CMAKE_CURRENT_LIST_DIR}/PipeWireAudioHardware.cpp ${CMAKE_CURRENT_LIST_DIR}/PipeWireGraph.cpp)
  target_link_libraries(k5engine PRIVATE PkgConfig::PIPEWIRE)
  target_compile_definitions(k5engine PUBLIC K5_HAVE_PIPEWIRE=1)
  message(STATUS "PipeWire audio backend: built (libpipewire-0.3 ${PIPEWIRE_VERSION})")
else()
  message(STATUS "PipeWire audio backend: not built (libpipewire-0.3 not found)")
endif()
set(K5_HAVE_PIPEWIRE ${PIPEWIRE_FOUND} CACHE INTERNAL "The PipeWire audio backend is built")
