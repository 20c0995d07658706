#include "monitoring/delivery.hpp"
#include "proxy/startup.hpp"

int main(int argc, char** argv) {
    // The HTTP client is initialised for the whole process before anything else runs.
    tl::monitoring::init_http_client_global();
    return tl::proxy::start_runtime(argc, argv);
}
