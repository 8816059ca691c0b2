# One static library per source folder, made of every .cpp in that folder (AUTOMOC finds the
# header of the same name). A new class is a new .h/.cpp pair in its folder; nothing central
# changes. A header without its .cpp is not built yet, so a class can be declared first.
#
#   zirova_add_folder_library(zirova_core LIBS Qt6::Core OpenSSL::Crypto)
function(zirova_add_folder_library name)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_library(${name} STATIC ${sources})
    if(NOT sources)
        # A folder whose classes are all still headers: keep the library linkable.
        file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp "")
        target_sources(${name} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    target_precompile_headers(${name} PRIVATE
        <QtCore/QObject> <QtCore/QString> <QtCore/QByteArray> <QtCore/QDateTime>
        <QtCore/QJsonObject> <QtCore/QJsonDocument> <QtCore/QJsonArray> <QtCore/QList>
        <QtCore/QMap> <QtCore/QMutex> <QtCore/QDebug>)
endfunction()
