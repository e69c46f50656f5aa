# varnholt_room(NAME FOLDER [EXCLUDE file...] [SOURCES extra...] [USES room...]
#               [HEADER_LIBRARIES])
#
# A room of src/: one static library of every .cpp in src/FOLDER (not in the
# folders below it), linked to the rooms it uses, with src/ and the
# generated headers (the version) to include from. The source list and the
# uses are kept on the target, so that a second build of the same room (the
# fuzz build's, with other flags) takes exactly the same sources.
function(varnholt_room name folder)
  cmake_parse_arguments(ROOM "HEADER_LIBRARIES" "" "EXCLUDE;SOURCES;USES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
  foreach(excluded ${ROOM_EXCLUDE})
    list(REMOVE_ITEM sources ${PROJECT_SOURCE_DIR}/src/${folder}/${excluded})
  endforeach()
  list(APPEND sources ${ROOM_SOURCES})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${VARNHOLT_GENERATED_INCLUDE})
  if(ROOM_HEADER_LIBRARIES)
    target_include_directories(${name} SYSTEM PUBLIC ${VARNHOLT_HEADER_LIBRARIES})
  endif()
  target_compile_options(${name} PRIVATE ${VARNHOLT_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ROOM_USES})
  set_target_properties(${name} PROPERTIES VARNHOLT_SOURCES "${sources}"
                        VARNHOLT_USES "${ROOM_USES}" VARNHOLT_HEADER_LIBRARIES "${ROOM_HEADER_LIBRARIES}")
endfunction()

# varnholt_room_again(ROOM SUFFIX OPTIONS...)
#
# ROOM built again as ROOM_SUFFIX from its own source list, compiled with
# OPTIONS, linked to the SUFFIX builds of the rooms it uses (built first,
# here, when they are not yet there).
function(varnholt_room_again room suffix)
  set(again ${room}_${suffix})
  if(TARGET ${again})
    return()
  endif()
  get_target_property(sources ${room} VARNHOLT_SOURCES)
  get_target_property(uses ${room} VARNHOLT_USES)
  get_target_property(header_libraries ${room} VARNHOLT_HEADER_LIBRARIES)
  set(linked)
  foreach(used ${uses})
    if(TARGET ${used})
      get_target_property(used_sources ${used} VARNHOLT_SOURCES)
    else()
      set(used_sources NOTFOUND)
    endif()
    if(used_sources)
      varnholt_room_again(${used} ${suffix} ${ARGN})
      list(APPEND linked ${used}_${suffix})
    else()
      list(APPEND linked ${used})
    endif()
  endforeach()
  add_library(${again} STATIC ${sources})
  target_include_directories(${again} PUBLIC ${PROJECT_SOURCE_DIR}/src ${VARNHOLT_GENERATED_INCLUDE})
  if(header_libraries)
    target_include_directories(${again} SYSTEM PUBLIC ${VARNHOLT_HEADER_LIBRARIES})
  endif()
  target_compile_options(${again} PRIVATE ${VARNHOLT_WARNINGS} ${ARGN})
  target_link_libraries(${again} PUBLIC ${linked})
endfunction()
