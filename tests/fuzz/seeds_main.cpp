// orvo_fuzz_seeds DIR: writes the fuzz targets' seed inputs into DIR/<target>/.

#include <cstdio>

#include "seeds.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvo_fuzz_seeds DIR\n");
        return 2;
    }
    return orvo::fuzz::write_seeds(argv[1]) ? 0 : 1;
}
