#include "proxy/startup.hpp"

int main(int argc, char** argv) {
    return tl::proxy::start_runtime(argc, argv);
}
