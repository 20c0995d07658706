# Deployment settings fixed at build time. Every value here is a made-up placeholder of the right
# form; a deployment passes its own with -D<NAME>=<value> when it configures the build.
set(TL_MONITOR_DOMESTIC_HOST "monitor.zelko-collect.example" CACHE STRING "Monitoring collector host (domestic)")
set(TL_MONITOR_OVERSEAS_HOST "monitor-intl.zelko-collect.example" CACHE STRING "Monitoring collector host (overseas)")

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.hpp.in ${PROJECT_BINARY_DIR}/generated/build_settings.hpp @ONLY)

# The monitoring integration tests run an HTTPS collector of their own on loopback (Boost.Asio
# over OpenSSL). The test program is defined after this file is read, so its link is added once
# the top-level file has been processed.
find_package(OpenSSL REQUIRED)
cmake_language(DEFER CALL include ${PROJECT_SOURCE_DIR}/cmake/monitoring.cmake)
