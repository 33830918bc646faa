// Shared by the fuzz targets: the input as a file, and a check that stops the run at once.
#ifndef VORN_FUZZ_SUPPORT_H
#define VORN_FUZZ_SUPPORT_H

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vorn_fuzz
{

// A failed property is a finding like a crash: print it and abort, so that libFuzzer keeps the input.
#define VORN_FUZZ_CHECK(cond)                                                                                          \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(cond))                                                                                                   \
        {                                                                                                              \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);                           \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

// One file per process, rewritten for every input: the readers under test take a path.
inline const std::string& ScratchPath()
{
    static const std::string path = []
    {
        // Memory-backed when there is one: a disk file per input costs more than the input's parsing.
        const char* dir = std::getenv("TMPDIR");
        std::string base = dir != nullptr && *dir != '\0' ? dir : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return base + "/vorn-fuzz-" + std::to_string(getpid()) + ".input";
    }();
    // a fuzzing run ends through exit(): the scratch file must not outlive it
    static const bool removedAtExit = std::atexit([] { std::remove(path.c_str()); }) == 0;
    static_cast<void>(removedAtExit);
    return path;
}

inline const std::string& WriteScratch(const uint8_t* data, size_t size)
{
    const std::string& path = ScratchPath();
    FILE* f = std::fopen(path.c_str(), "wb");
    VORN_FUZZ_CHECK(f != nullptr);
    VORN_FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
    VORN_FUZZ_CHECK(std::fclose(f) == 0);
    return path;
}

inline void RemoveScratch()
{
    std::remove(ScratchPath().c_str());
}

}  // namespace vorn_fuzz

#endif
