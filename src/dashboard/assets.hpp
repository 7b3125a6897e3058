// The dashboard page and the chart library it draws with, compiled into the program at build
// time (src/dashboard/page/assets.cmake). All three are fixed for the life of the process and
// safe to read from any thread.
#pragma once

#include <string_view>

namespace quellhaven::dashboard {

// The HTML document served at "/", sent unchanged.
std::string_view dashboardPage();

// Chart.js as shipped by Debian's libjs-chart.js.
std::string_view chartLibrary();

// The path the page loads the chart library from: "/assets/chart-<digest>.min.js", the digest
// taken from the library's content, so the path changes whenever the file does.
std::string_view chartLibraryPath();

}  // namespace quellhaven::dashboard
