# Test helpers: GoogleTest discovery with a private GStreamer registry, the virtual camera on the plugin path and Qt offscreen.
find_package(GTest REQUIRED)
include(GoogleTest)

# Environment every test process gets: never the user's GStreamer registry, always our virtual camera plugin,
# Qt headless, and GStreamer criticals fatal.
set(VEMORA_TEST_ENV
  "GST_REGISTRY=${CMAKE_BINARY_DIR}/test-gst-registry.bin"
  "GST_PLUGIN_PATH=${VEMORA_VCAM_PLUGIN_DIR}"
  "GST_REGISTRY_FORK=no"
  "QT_QPA_PLATFORM=offscreen"
  "G_DEBUG=fatal-criticals"
  "VEMORA_VCAM_DEVICES="
)

# The registry is built once before the tests: parallel tests then only read it instead of each rescanning
# every plugin. Leak checks are off for that one process: the quark blocks GLib deliberately never frees during
# a full scan would otherwise be reported.
add_test(NAME gst_test_registry
  COMMAND ${CMAKE_COMMAND} -E env ${VEMORA_TEST_ENV} ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:vemora-gst-registry-warmup>)
set_tests_properties(gst_test_registry PROPERTIES FIXTURES_SETUP gst_test_registry LABELS setup TIMEOUT 120)
set(VEMORA_TEST_FIXTURE FIXTURES_REQUIRED gst_test_registry)

# Test code is compiled for quick builds, not speed: the code under test keeps the build's optimisation.
set(VEMORA_TEST_OPT -O0)

# vemora_add_gtest(<target> SOURCES ... [LIBS ...] [TIMEOUT s] [LABELS ...] [ENV VAR=value ...])
function(vemora_add_gtest target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
  target_link_libraries(${target} PRIVATE vemora_test_main)
  target_precompile_headers(${target} REUSE_FROM vemora_test_main)
  target_compile_options(${target} PRIVATE ${VEMORA_TEST_OPT})
  # Every test is labelled with its area (the folder under tests/), so stages can pick areas; each area also
  # has a build target (vemora-tests-<area>) that builds just its tests and what they load at run time.
  get_filename_component(area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  list(APPEND ARG_LABELS ${area})
  if(NOT TARGET vemora-tests-${area})
    add_custom_target(vemora-tests-${area})
    add_dependencies(vemora-tests-${area} gstvemoravcam vemora-gst-registry-warmup)
  endif()
  add_dependencies(vemora-tests-${area} ${target})
  # A list given as the ENVIRONMENT test property loses all but its first variable (and shifts the TIMEOUT and
  # LABELS after it) on the way through gtest_discover_tests; a launcher carries the whole environment to
  # discovery and to every test.
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${VEMORA_TEST_ENV} ${ARG_ENV})
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" ${VEMORA_TEST_FIXTURE})
endfunction()
