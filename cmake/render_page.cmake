# cmake -DGROFF=... -DPAGE=man/x.1 -DOUT=x.cpp -P render_page.cmake
# Renders the manual page PAGE as plain ASCII text (man's layout, 78
# columns, no bold or underline) and writes OUT, a C++ source defining
# varnholt::ManualPageText() as that text. Called by
# varnholt_help_from_page (manual_page.cmake).
foreach(var GROFF PAGE OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "render_page.cmake needs -D${var}=...")
  endif()
endforeach()

# -rcR=1: one continuous page; -P-cbou: plain characters, no overstriking;
# -wmac: the warnings that man --warnings shows.
execute_process(
  COMMAND ${GROFF} -man -Tascii -wmac -rcR=1 -rLL=78n -P-cbou ${PAGE}
  OUTPUT_VARIABLE text
  ERROR_VARIABLE warnings
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff cannot render ${PAGE} cleanly (status ${status}):\n${warnings}")
endif()

# The running title and footer repeat the page's name and date: help
# starts at NAME. Runs of blank lines shrink to one.
# (REGEX REPLACE would apply a ^ anchor again after each match.)
string(STRIP "${text}" text)
string(FIND "${text}" "\n" first_end)
string(FIND "${text}" "\n" last_start REVERSE)
math(EXPR length "${last_start} - ${first_end}")
string(SUBSTRING "${text}" ${first_end} ${length} text)
string(STRIP "${text}" text)
string(REGEX REPLACE "\n\n\n+" "\n\n" text "${text}")
string(APPEND text "\n")

set(delimiter "manual_page")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${PAGE} holds the text )${delimiter}\" that ends the generated string")
endif()

get_filename_component(name ${PAGE} NAME)
# Written even when unchanged, so that the build sees it newer than the page.
string(CONFIGURE [[
// Generated at build time from man/@name@ by cmake/render_page.cmake:
// edit the page, not this file.
#include "app/manual_page.h"

namespace varnholt {

const char* ManualPageText() {
  return R"@delimiter@(@text@)@delimiter@";
}

}  // namespace varnholt
]] source @ONLY)
file(WRITE ${OUT} "${source}")
