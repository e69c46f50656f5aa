# A program's --help is its manual page: the roff page in man/ is the one
# source, rendered to plain text at build time and compiled into the
# program, so the two cannot drift apart.
#
#   varnholt_help_from_page(<target> <page>)
#
# gives <target> a generated source that defines
# varnholt::ManualPageText() (declared in src/app/manual_page.h) as <page>
# rendered the way man shows it, in ASCII. groff runs on the build host, so
# this works alike for native, mingw cross and Debian package builds. A
# groff warning about the page fails the build.
find_program(VARNHOLT_GROFF groff NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(VARNHOLT_RENDER_PAGE ${CMAKE_CURRENT_LIST_DIR}/render_page.cmake)

function(varnholt_help_from_page target page)
  get_filename_component(page ${page} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(name ${page} NAME)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}/manual_page.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DGROFF=${VARNHOLT_GROFF} -DPAGE=${page} -DOUT=${out}
            -P ${VARNHOLT_RENDER_PAGE}
    DEPENDS ${page} ${VARNHOLT_RENDER_PAGE}
    COMMENT "Rendering ${name} as the --help of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
