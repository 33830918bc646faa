// Runs a fuzz target's entry point over files and directories without libFuzzer, so that the seed and
// regression corpora replay as ordinary tests in every build (gcc, ASan, TSan).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace
{

// A path that is missing or unreadable fails the run: a moved corpus must not pass by replaying nothing.
bool Collect(const std::string& path, std::vector<std::string>& files)
{
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0)
    {
        std::fprintf(stderr, "replay: %s does not exist\n", path.c_str());
        return false;
    }
    if (!S_ISDIR(st.st_mode))
    {
        files.push_back(path);
        return true;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
    {
        std::fprintf(stderr, "replay: cannot open %s\n", path.c_str());
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name[0] != '.')
        {
            names.push_back(path + "/" + name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    files.insert(files.end(), names.begin(), names.end());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
    {
        if (!Collect(argv[i], files))
        {
            return 2;
        }
    }
    if (files.empty())
    {
        std::fprintf(stderr, "replay: no inputs\n");
        return 2;
    }
    for (const std::string& file : files)
    {
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("replay: %zu inputs\n", files.size());
    return 0;
}
