# One QML module of the UI library: target appcore_<area>_qml (its plug-in
# appcore_<area>_qmlplugin), its files under the import path Qt searches by itself, so every
# page is at qrc:/qt-project.org/imports/AppCore/<Name>/ and no engine needs a path added.
# Bytecode-only caches, so that ccache hits every compile.
function(appcore_add_qml_module area)
  cmake_parse_arguments(ARG "" "URI" "SOURCES;QML_FILES;LIBS" ${ARGN})
  set(target appcore_${area}_qml)
  string(REPLACE "." "/" path ${ARG_URI})
  qt_add_library(${target} STATIC)
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  qt_add_qml_module(${target}
    URI ${ARG_URI}
    OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${path}
    VERSION 1.0
    RESOURCE_PREFIX /qt-project.org/imports
    SOURCES ${ARG_SOURCES}
    QML_FILES ${ARG_QML_FILES})
  set_target_properties(${target} PROPERTIES QT_QMLCACHEGEN_ARGUMENTS "--only-bytecode")
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
endfunction()
