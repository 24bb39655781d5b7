# Installs the build into a fresh prefix and checks that every file lands where the freedesktop
# conventions (and the about box) look for it; validates the desktop entry and the AppStream
# description with the validators that are installed.
#   cmake -DBUILD_DIR=... -DPREFIX=... [-DDESKTOP_FILE_VALIDATE=...] [-DAPPSTREAMCLI=...] -P install_layout.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
    RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

foreach(path
        bin/velmora
        share/doc/velmora/license.txt
        share/applications/velmora.desktop
        share/metainfo/com.quentar.velmora.metainfo.xml
        share/icons/hicolor/scalable/apps/velmora.svg
        share/icons/hicolor/256x256/apps/velmora.png)
    if(NOT EXISTS "${PREFIX}/${path}")
        message(FATAL_ERROR "not installed: ${path}")
    endif()
endforeach()
if(EXISTS "${PREFIX}/bin/license.txt")
    message(FATAL_ERROR "license.txt belongs under share/doc/velmora, not beside the program")
endif()

if(DESKTOP_FILE_VALIDATE)
    execute_process(COMMAND "${DESKTOP_FILE_VALIDATE}" "${PREFIX}/share/applications/velmora.desktop"
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
    # Hints count too: they name things that menus get wrong.
    if(NOT result EQUAL 0 OR NOT out STREQUAL "")
        message(FATAL_ERROR "desktop-file-validate: ${result}\n${out}")
    endif()
else()
    message(STATUS "desktop-file-validate not installed: desktop entry not validated")
endif()

if(APPSTREAMCLI)
    # --no-net: no address beyond the loopback; --strict: warnings and infos fail too.
    execute_process(COMMAND "${APPSTREAMCLI}" validate --no-net --strict
            "${PREFIX}/share/metainfo/com.quentar.velmora.metainfo.xml"
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "appstreamcli validate: ${result}\n${out}")
    endif()
    # The tree as a whole: the description's launchable names the installed desktop entry.
    execute_process(COMMAND "${APPSTREAMCLI}" validate-tree --no-net "${PREFIX}"
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "appstreamcli validate-tree: ${result}\n${out}")
    endif()
else()
    message(STATUS "appstreamcli not installed: AppStream description not validated")
endif()
