# One library per source folder, made of every .cpp in that folder (AUTOMOC finds the
# header of the same name). A new class is a new .h/.cpp pair in its folder; nothing central
# changes. A header without its .cpp is not built yet, so a class can be declared first.
#
#   zirova_add_folder_library(zirova_core LIBS Qt6::Core OpenSSL::Crypto)
#
# The libraries are shared: over two hundred test programs and the benchmarks link them, and
# each used to carry its own copy of everything it linked. The application and the tools that
# ship are linked from the same objects into executables that need none of them
# (zirova_link_self_contained).
#
# Sources are compiled in batches (unity build), which halves the processor time of a clean
# build; -DZIROVA_UNITY_BUILD=OFF compiles them one by one. Every library's sources see the
# same precompiled Qt headers, built once (zirova_library_pch).

option(ZIROVA_UNITY_BUILD "Compile each library's sources in batches" ON)

# The headers every library source may rely on without including them. The fuzz targets
# (tests/fuzz/project) precompile the same list.
set(ZIROVA_LIBRARY_PRECOMPILED_HEADERS
    <QtCore/QObject> <QtCore/QString> <QtCore/QByteArray> <QtCore/QDateTime>
    <QtCore/QJsonObject> <QtCore/QJsonDocument> <QtCore/QJsonArray> <QtCore/QList>
    <QtCore/QMap> <QtCore/QMutex> <QtCore/QDebug>)

# The host of the libraries' one precompiled header: the headers above hold only Qt Core, so
# the libraries' other definitions (the Qt modules they link) do not change what it means.
file(WRITE ${PROJECT_BINARY_DIR}/zirova_library_pch.cpp "")
add_library(zirova_library_pch OBJECT ${PROJECT_BINARY_DIR}/zirova_library_pch.cpp)
target_link_libraries(zirova_library_pch PRIVATE Qt6::Core)
set_target_properties(zirova_library_pch PROPERTIES AUTOMOC OFF)
target_precompile_headers(zirova_library_pch PRIVATE ${ZIROVA_LIBRARY_PRECOMPILED_HEADERS})

# Shared settings of a project library made with add_library(<name> SHARED ...).
function(zirova_library_defaults name)
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PRIVATE Qt6::Core)
    target_precompile_headers(${name} REUSE_FROM zirova_library_pch)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ${ZIROVA_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 10)
    set_property(GLOBAL APPEND PROPERTY ZIROVA_PROJECT_LIBRARIES ${name})
endfunction()

function(zirova_add_folder_library name)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(NOT sources)
        # A folder whose classes are all still headers: keep the library linkable.
        file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp "")
        set(sources ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    endif()
    add_library(${name} SHARED ${sources})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    zirova_library_defaults(${name})
endfunction()

# Links an executable from the objects of the project libraries it needs (given in LIBS, and
# every project library they link in turn) and the outside libraries those link, so that it
# runs without the project's shared libraries: the application and the tools that ship.
# Call it once every library it reaches is complete.
function(zirova_link_self_contained target)
    cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE" ${ARGN})
    get_property(project_libraries GLOBAL PROPERTY ZIROVA_PROJECT_LIBRARIES)
    set(pending ${ARG_LIBS})
    # EXCLUDE: project libraries whose objects the target brings itself (compiled otherwise).
    set(visited ${ARG_EXCLUDE})
    set(outside)
    while(pending)
        list(POP_FRONT pending library)
        if(library IN_LIST visited)
            continue()
        endif()
        list(APPEND visited ${library})
        if(library IN_LIST project_libraries)
            target_sources(${target} PRIVATE $<TARGET_OBJECTS:${library}>)
            get_target_property(linked ${library} LINK_LIBRARIES)
            if(linked)
                list(APPEND pending ${linked})
            endif()
        elseif(TARGET ${library})
            get_target_property(type ${library} TYPE)
            if(type STREQUAL "OBJECT_LIBRARY")
                # Resources Qt compiles into objects of their own.
                target_sources(${target} PRIVATE $<TARGET_OBJECTS:${library}>)
            else()
                list(APPEND outside ${library})
            endif()
        else()
            list(APPEND outside ${library})
        endif()
    endwhile()
    target_link_libraries(${target} PRIVATE ${outside})
    foreach(library ${ARG_LIBS})
        target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>)
        target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:${library},INTERFACE_COMPILE_DEFINITIONS>)
    endforeach()
endfunction()
