# Compiles the dashboard page and the chart library it draws with into the program.
#
# qh_embed_dashboard_assets(<target>) adds a generated source to <target> that holds both as
# byte strings. Chart.js comes from Debian's libjs-chart.js (QH_CHARTJS_FILE): the page loads it
# from the service itself, never from a third-party host. Run as a script (cmake -P) it writes
# that source; see the variables below.

set(QH_CHARTJS_FILE "/usr/share/javascript/chart.js/chart.min.js" CACHE FILEPATH
    "Chart.js build embedded in the service (Debian package libjs-chart.js)")

function(qh_embed_dashboard_assets target)
  if(NOT EXISTS "${QH_CHARTJS_FILE}")
    message(FATAL_ERROR
      "Chart.js not found at ${QH_CHARTJS_FILE}. The dashboard embeds it at build time: install "
      "the Debian package libjs-chart.js (scripts/lib/setup.sh does), or point QH_CHARTJS_FILE at "
      "a Chart.js 3 UMD build.")
  endif()
  set(page "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/dashboard.html")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/generated/dashboard_assets.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -DPAGE=${page} -DCHART=${QH_CHARTJS_FILE} -DOUTPUT=${output}
            -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    DEPENDS "${page}" "${QH_CHARTJS_FILE}" "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    COMMENT "Embedding the dashboard page and Chart.js"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
  # Nothing in it benefits from the precompiled Boost headers.
  set_source_files_properties("${output}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# Script mode: PAGE, CHART and OUTPUT are set on the command line.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED OUTPUT)
  # A C++ string literal of the file's bytes, every byte as a \x escape, 64 bytes a line.
  # (Whole-string regular expressions: a loop over substrings is quadratic in CMake.)
  function(qh_literal file out_var)
    file(READ "${file}" hex HEX)
    string(REPEAT "." 128 line)
    string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
    string(REGEX REPLACE "\n$" "" hex "${hex}")
    string(REPLACE "\n" "\"\n    \"" hex "${hex}")
    set(${out_var} "    \"${hex}\"\n" PARENT_SCOPE)
  endfunction()

  foreach(input PAGE CHART)
    if(NOT EXISTS "${${input}}")
      message(FATAL_ERROR "cannot embed ${${input}}: file not found (Chart.js comes from the Debian package libjs-chart.js)")
    endif()
  endforeach()

  # The library's path carries a digest of its content, so browsers may cache it for a year
  # and still fetch the new file after an upgrade.
  file(SHA256 "${CHART}" digest)
  string(SUBSTRING "${digest}" 0 16 digest)
  set(chart_path "/assets/chart-${digest}.min.js")

  file(READ "${PAGE}" html)
  set(placeholder "@CHART_JS_PATH@")
  string(FIND "${html}" "${placeholder}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${PAGE} lacks the ${placeholder} placeholder of the chart library's script element")
  endif()
  string(REPLACE "${placeholder}" "${chart_path}" html "${html}")
  get_filename_component(out_dir "${OUTPUT}" DIRECTORY)
  file(WRITE "${out_dir}/dashboard.html" "${html}")

  qh_literal("${out_dir}/dashboard.html" page_literal)
  qh_literal("${CHART}" chart_literal)

  file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from src/dashboard/page/dashboard.html and ${CHART}; do not edit.
#include \"dashboard/assets.hpp\"

namespace quellhaven::dashboard {
namespace {

constexpr char kPage[] =
${page_literal};

constexpr char kChartLibrary[] =
${chart_literal};

}  // namespace

std::string_view dashboardPage() { return {kPage, sizeof kPage - 1}; }
std::string_view chartLibrary() { return {kChartLibrary, sizeof kChartLibrary - 1}; }
std::string_view chartLibraryPath() { return \"${chart_path}\"; }

}  // namespace quellhaven::dashboard
")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
endif()
