# Writes a C++ header holding the report page's template, style sheet and
# script as byte arrays, so that `dat-shard report` carries them inside the
# executable. Run in script mode:
#   cmake -DOUT=report_assets.h -DHTML=report.html -DCSS=report.css -DJS=report.js -P embed_assets.cmake
# The style sheet and the script are inlined into the page, so neither may
# hold the text that would end its element early.
foreach(var OUT HTML CSS JS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_assets.cmake: -D${var}= is required")
  endif()
endforeach()

set(body "")
foreach(pair "kReportHtml;${HTML}" "kReportCss;${CSS}" "kReportJs;${JS}")
  list(GET pair 0 name)
  list(GET pair 1 file)
  file(READ "${file}" text)
  string(TOLOWER "${text}" lower)
  if(name STREQUAL "kReportCss")
    string(FIND "${lower}" "</style" bad)
  elseif(name STREQUAL "kReportJs")
    string(FIND "${lower}" "</script" bad)
  else()
    set(bad -1)
  endif()
  if(NOT bad EQUAL -1)
    message(FATAL_ERROR "${file}: holds the end tag of the element it is inlined into")
  endif()
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "inline constexpr char ${name}Bytes[] = {${bytes}'\\0'};\n")
  string(APPEND body "inline constexpr std::string_view ${name}{${name}Bytes, ${size}};\n")
endforeach()

set(text "// Generated from apps/dat-shard/render/report by embed_assets.cmake; do not edit.\n#pragma once\n#include <string_view>\n\nnamespace dist::cli::report_assets {\n\n${body}\n}  // namespace dist::cli::report_assets\n")
# Rewritten only when it changes, so that an unchanged page rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
