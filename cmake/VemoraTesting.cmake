# Test helpers: GoogleTest discovery with a private GStreamer registry, the virtual camera on the plugin path and Qt offscreen.
find_package(GTest REQUIRED)
include(GoogleTest)

# The GStreamer plugins the suite uses, and only those, whatever else the machine has installed: core elements
# (queue, tee, capsfilter, fakesink), appsink and appsrc, the test source and the converter, V4L2's source and
# device provider, PipeWire's. A folder of links to them is the tests' system plugin path, so a plugin the
# suite does not use (and its libraries) is never scanned or loaded. One missing here leaves out what needs it
# (the PipeWire tests skip, saying why).
set(VEMORA_TEST_GST_PLUGINS coreelements app videotestsrc videoconvertscale video4linux2 pipewire)
pkg_get_variable(VEMORA_GST_PLUGINS_DIR gstreamer-1.0 pluginsdir)
set(VEMORA_TEST_PLUGIN_DIR "${CMAKE_BINARY_DIR}/test-gst-plugins")
file(REMOVE_RECURSE "${VEMORA_TEST_PLUGIN_DIR}")
file(MAKE_DIRECTORY "${VEMORA_TEST_PLUGIN_DIR}")
foreach(plugin IN LISTS VEMORA_TEST_GST_PLUGINS)
  set(file "${VEMORA_GST_PLUGINS_DIR}/libgst${plugin}.so")
  if(EXISTS "${file}")
    file(CREATE_LINK "${file}" "${VEMORA_TEST_PLUGIN_DIR}/libgst${plugin}.so" SYMBOLIC)
  else()
    message(STATUS "tests: GStreamer plugin ${plugin} not installed (${file}); what needs it is left out")
  endif()
endforeach()

# Environment every test process gets, and the programs the tests start with it (the viewer, gst-launch):
# never the user's GStreamer registry or plugins, the plugins above and our virtual camera plugin only,
# Qt headless, and GStreamer criticals fatal. GStreamer prefers the _1_0 names where a user set them: gone.
set(VEMORA_TEST_ENV
  --unset=GST_REGISTRY_1_0 --unset=GST_PLUGIN_PATH_1_0 --unset=GST_PLUGIN_SYSTEM_PATH_1_0
  "GST_REGISTRY=${CMAKE_BINARY_DIR}/test-gst-registry.bin"
  "GST_PLUGIN_SYSTEM_PATH=${VEMORA_TEST_PLUGIN_DIR}"
  "GST_PLUGIN_PATH=${VEMORA_VCAM_PLUGIN_DIR}"
  "GST_REGISTRY_FORK=no"
  "QT_QPA_PLATFORM=offscreen"
  "G_DEBUG=fatal-criticals"
  "VEMORA_VCAM_DEVICES="
)

# The registry is built once before the tests: parallel tests then only read it instead of each rescanning
# the plugins. It also checks that it holds nothing from outside the two plugin paths. Leak checks are off for that one process: the quark blocks GLib deliberately never frees during
# a full scan would otherwise be reported.
add_test(NAME gst_test_registry
  COMMAND ${CMAKE_COMMAND} -E env ${VEMORA_TEST_ENV} ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:vemora-gst-registry-warmup>)
set_tests_properties(gst_test_registry PROPERTIES FIXTURES_SETUP gst_test_registry LABELS setup TIMEOUT 120)
set(VEMORA_TEST_FIXTURE FIXTURES_REQUIRED gst_test_registry)

# Test code is compiled for quick builds, not speed: the code under test keeps the build's optimisation.
set(VEMORA_TEST_OPT -O0)

# vemora_add_gtest(<target> SOURCES ... [LIBS ...] [TIMEOUT s] [LABELS ...] [ENV VAR=value ...] [PREFIX p])
# PREFIX goes before each test's name: for one source built twice, run in two settings.
function(vemora_add_gtest target)
  cmake_parse_arguments(ARG "" "TIMEOUT;PREFIX" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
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
  # The test's own timeout goes with it: the shared main prints every thread's stack shortly before it ends
  # (tests/common/test_main.cpp), so that a hung test says where it hung.
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -E env ${VEMORA_TEST_ENV} VEMORA_TEST_TIMEOUT=${ARG_TIMEOUT} ${ARG_ENV})
  gtest_discover_tests(${target}
    TEST_PREFIX "${ARG_PREFIX}"
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" ${VEMORA_TEST_FIXTURE})
endfunction()
