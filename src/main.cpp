#include <cstdio>

#include "version.hpp"

int main() {
    std::printf("Vandrel Installer %s\n", vandrel::VERSION);
    return 0;
}
