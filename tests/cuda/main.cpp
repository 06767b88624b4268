// The GPU engine tests load the fake CUDA driver by its real name, "libcuda.so.1", found
// through LD_LIBRARY_PATH, which the dynamic loader reads only at start-up: the program runs
// itself again with the full fake first on the path when it was started without it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fake_driver_env.h"

int main(int argc, char** argv) {
    const std::string dir = orvo::test::fake_driver_dir("full");
    const char* path = std::getenv("LD_LIBRARY_PATH");
    if (path == nullptr || std::string(path).rfind(dir, 0) != 0) {
        std::string value = dir;
        if (path != nullptr && *path != 0) value += ":" + std::string(path);
        ::setenv("LD_LIBRARY_PATH", value.c_str(), 1);
        ::execv("/proc/self/exe", argv);
        return 127;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
