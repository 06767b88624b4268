// The engine's SIGBUS handler for mapped files: a file cut or rewritten under its mapping ends
// the process with the one message and status 1, also when many threads touch the lost pages
// at once; any other SIGBUS keeps its default action. Each case runs in a child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/io.h"
#include "common/process.h"
#include "support/temp_dir.h"

namespace orvo {
namespace {

constexpr size_t kPage = 4096;
constexpr size_t kPages = 64;

std::string make_file(const test::TempDir& dir) {
    const std::string path = dir.file("model.gguf");
    const std::string bytes(kPages * kPage, 'w');
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return path;
}

// In the child: no core file for the cases that end by the signal.
void no_core() {
    struct rlimit none {};
    (void)::setrlimit(RLIMIT_CORE, &none);
}

// `threads` threads read one page each past `keep` bytes of `data`, all released at once.
void touch_in_threads(const uint8_t* data, size_t keep, int threads) {
    std::atomic<int> waiting{threads};
    std::atomic<unsigned> sink{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            const size_t page = (keep + kPage - 1) / kPage + 1 + static_cast<size_t>(t);
            sink.fetch_add(data[page * kPage]);  // beyond the end of the file, within the mapping
        });
    }
    for (auto& th : pool) th.join();
}

// The mapped file loses its pages under the engine: emptied, or rewritten shorter in place
// (what cp does to the file it overwrites: truncate, then write the new bytes).
void lose_pages_of_mapped_file(const std::string& path, size_t keep, int threads) {
    no_core();
    install_mapped_file_fault_handler();
    auto mapped = IoContext{}.map_file(path);
    if (!mapped) ::_exit(3);
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) ::_exit(3);
    const std::string other(keep, 'o');
    if (::write(fd, other.data(), other.size()) != static_cast<ssize_t>(other.size())) ::_exit(3);
    ::close(fd);
    touch_in_threads(mapped->data(), keep, threads);
    ::_exit(4);  // no fault: not what this case is about
}

const char kOnce[] = "^error: model file changed on disk\n$";

TEST(MappedFileFault, LostPagesEndTheProcessWithTheMessageOnce) {
    test::TempDir dir;
    struct Case {
        const char* name;
        size_t keep;  // bytes left in the file
        int threads;
        int rounds;
    };
    const Case cases[] = {
        {"emptied, one thread", 0, 1, 1},
        {"rewritten shorter, one thread", kPage + 100, 1, 1},
        // Many threads fault at once: every one must reach the handler. (With the handler
        // reset on its first delivery, the second fault took the default action: status 135,
        // mostly without the message.)
        {"rewritten shorter, eight threads", kPage + 100, 8, 10},
        {"emptied, eight threads", 0, 8, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < c.rounds; ++round) {
            const std::string path = make_file(dir);
            EXPECT_EXIT(lose_pages_of_mapped_file(path, c.keep, c.threads), ::testing::ExitedWithCode(1), kOnce);
        }
    }
}

// Only the engine's mapped files are its business: a SIGBUS at another address, or one that
// a process sends, ends the process by the signal as before.
TEST(MappedFileFault, OtherBusErrorsKeepTheirDefaultAction) {
    test::TempDir dir;
    const std::string path = make_file(dir);
    auto foreign_mapping = [&] {
        no_core();
        install_mapped_file_fault_handler();
        const int fd = ::open(path.c_str(), O_RDWR);
        void* p = ::mmap(nullptr, kPages * kPage, PROT_READ, MAP_PRIVATE, fd, 0);  // not through map_file
        if (p == MAP_FAILED || ::ftruncate(fd, 0) != 0) ::_exit(3);
        touch_in_threads(static_cast<const uint8_t*>(p), 0, 2);
        ::_exit(4);
    };
    EXPECT_EXIT(foreign_mapping(), ::testing::KilledBySignal(SIGBUS), "^$");
    auto sent = [] {
        no_core();
        install_mapped_file_fault_handler();
        ::raise(SIGBUS);
        ::_exit(4);
    };
    EXPECT_EXIT(sent(), ::testing::KilledBySignal(SIGBUS), "^$");
}

}  // namespace
}  // namespace orvo
