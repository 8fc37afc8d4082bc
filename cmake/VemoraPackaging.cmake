# Installing like a desktop program: AppStream metadata, the manual page, the Debian documentation files, the
# virtual camera as a component of its own, and CPack's Debian packages (vemora, vemora-virtual-camera).

# AppStream takes screenshots only as web addresses. The project publishes data/screenshots/ nowhere, so the
# metadata names no screenshot; whoever publishes that folder sets its address here and the metadata shows it.
set(VEMORA_SCREENSHOT_BASE_URL "" CACHE STRING
    "Web address at which the files of data/screenshots are published (AppStream metadata); empty: none")
# Build folders configured before keep the address that used to be the default, which was never published.
if(VEMORA_SCREENSHOT_BASE_URL STREQUAL "https://vemora.org/screenshots")
  set_property(CACHE VEMORA_SCREENSHOT_BASE_URL PROPERTY VALUE "")
endif()
if(VEMORA_SCREENSHOT_BASE_URL)
  set(VEMORA_SCREENSHOTS_XML "  <screenshots>
    <screenshot type=\"default\">
      <caption>The live preview of a camera and a still frame taken from it</caption>
      <image type=\"source\" width=\"482\" height=\"289\">${VEMORA_SCREENSHOT_BASE_URL}/main-window.png</image>
    </screenshot>
  </screenshots>")
else()
  set(VEMORA_SCREENSHOTS_XML "")
endif()
# The Debian convention for who builds a package (DEBFULLNAME, DEBEMAIL), else the project's own name; the
# .invalid domain says plainly that it has no mailbox.
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(maintainer_default "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(maintainer_default "The Vemora developers <packages@vemora.invalid>")
endif()
set(VEMORA_PACKAGE_MAINTAINER "${maintainer_default}" CACHE STRING "Maintainer of the Debian packages")

set(data_out ${PROJECT_BINARY_DIR}/data)
configure_file(${PROJECT_SOURCE_DIR}/data/org.vemora.Vemora.metainfo.xml.in
               ${data_out}/org.vemora.Vemora.metainfo.xml @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/data/vemora.1.in ${data_out}/vemora.1 @ONLY)
execute_process(COMMAND date -u -R -d "${VEMORA_RELEASE_DATE}" OUTPUT_VARIABLE VEMORA_RELEASE_DATE_RFC2822
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
# The packages are native (built from the project's own sources), so the Debian changelog is changelog.gz.
configure_file(${PROJECT_SOURCE_DIR}/data/changelog.in ${data_out}/changelog @ONLY)

# Compressed as Debian wants them: best compression, no name or time stamp in the header.
foreach(file vemora.1 changelog)
  add_custom_command(OUTPUT ${data_out}/${file}.gz
    COMMAND gzip -9 -n -c ${data_out}/${file} > ${data_out}/${file}.gz
    DEPENDS ${data_out}/${file} VERBATIM)
endforeach()
add_custom_target(vemora-install-data ALL DEPENDS ${data_out}/vemora.1.gz ${data_out}/changelog.gz)

install(FILES ${data_out}/org.vemora.Vemora.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
        COMPONENT viewer)
install(FILES ${data_out}/vemora.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT viewer)
install(FILES ${PROJECT_SOURCE_DIR}/data/copyright ${data_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vemora COMPONENT viewer)

# The virtual camera serves tests and demos: only a component install (its own package) puts it where every
# GStreamer program of the machine would find it, never a plain `cmake --install`.
install(TARGETS gstvemoravcam LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/gstreamer-1.0
        COMPONENT vcam EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/data/copyright ${data_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vemora-virtual-camera COMPONENT vcam EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vemora)
set(CPACK_PACKAGE_VENDOR "The Vemora developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VEMORA_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL viewer vcam)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE vemora)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VEMORA_PACKAGE_MAINTAINER}")
# The libraries come from dpkg-shlibdeps; what is loaded only at run time is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_VIEWER_PACKAGE_NAME vemora)
# plugins-base: appsink, the sample grabber's sink; plugins-good: the V4L2 device provider and source (the
# core elements come with libgstreamer). Qt's window system plugins (xcb) are loaded at run time: without them
# no window opens.
# The Wayland activation request goes through Qt's private Gui headers, which hold only for the Qt release
# built against: Qt's packages provide that release as qt6-base-abi. Qt's own texts (the file dialog's, the
# standard buttons') come in Russian, like the program's, from qt6-translations-l10n, read at run time.
set(CPACK_DEBIAN_VIEWER_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, qt6-qpa-plugins, qt6-translations-l10n, qt6-base-abi (= ${Qt6Gui_VERSION})")
# PipeWire cameras, and a native Wayland window instead of one through XWayland.
set(CPACK_DEBIAN_VIEWER_PACKAGE_RECOMMENDS "gstreamer1.0-pipewire, qt6-wayland")
set(CPACK_DEBIAN_VIEWER_PACKAGE_SUGGESTS "gstreamer1.0-libcamera, vemora-virtual-camera")
set(CPACK_COMPONENT_VIEWER_DISPLAY_NAME "Vemora")
set(CPACK_COMPONENT_VIEWER_DESCRIPTION "webcam viewer with a live preview and still frames
Vemora is a small, fast viewer for webcams and other video capture devices.
It lists the cameras of the machine by name, shows a live preview of the
selected one and copies the current frame into a picture beside it at the
press of a button; that frame can be saved to a file or copied at its full
size. The camera's own pages set its format, frame size, frame rate and
controls, and cameras plugged in while it runs join the list.
.
Any camera that GStreamer offers works: V4L2 devices, PipeWire and libcamera
cameras.")

set(CPACK_DEBIAN_VCAM_PACKAGE_NAME vemora-virtual-camera)
set(CPACK_COMPONENT_VCAM_DISPLAY_NAME "Vemora virtual cameras")
set(CPACK_COMPONENT_VCAM_DESCRIPTION "virtual cameras for GStreamer, for tests and demos
A GStreamer plugin with a device provider of configurable test cameras: names,
raw and MJPEG formats with several sizes and frame rates, controls that change
the picture, and faults such as a camera that is unplugged after some frames.
Its picture is a known pattern with a frame counter.
.
Once installed, every GStreamer program of the machine lists these cameras;
VEMORA_VCAM_DEVICES or VEMORA_VCAM_CONFIG describes them.")

include(CPack)
