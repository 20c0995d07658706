# Deployment settings fixed at build time. Every value here is a made-up placeholder of the right
# form; a deployment passes its own with -D<NAME>=<value> when it configures the build.
set(TL_MONITOR_DOMESTIC_HOST "monitor.zelko-collect.example" CACHE STRING "Monitoring collector host (domestic)")
set(TL_MONITOR_OVERSEAS_HOST "monitor-intl.zelko-collect.example" CACHE STRING "Monitoring collector host (overseas)")

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.hpp.in ${CMAKE_BINARY_DIR}/generated/build_settings.hpp @ONLY)
