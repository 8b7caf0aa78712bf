// Runs a fuzz target over files, as an ordinary program: each argument is a file or a folder
// whose regular files are all replayed, in name order. "--if-present FOLDER" replays a folder
// that may be missing; when it is, the program says so and exits with 77, which CTest counts
// as a skip.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr int skipped = 77;

bool replayFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    // Named before it runs, so that a crash report can be traced to its input.
    std::fprintf(stderr, "replay: %s\n", path.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::filesystem::path> files;
    bool missingOptional = false;
    for (int i = 1; i < argc; ++i) {
        bool optional = false;
        if (std::strcmp(argv[i], "--if-present") == 0 && i + 1 < argc) {
            optional = true;
            ++i;
        }
        const std::filesystem::path path(argv[i]);
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            std::vector<std::filesystem::path> entries;
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file()) {
                    entries.push_back(entry.path());
                }
            }
            std::sort(entries.begin(), entries.end());
            files.insert(files.end(), entries.begin(), entries.end());
        } else if (std::filesystem::is_regular_file(path, error)) {
            files.push_back(path);
        } else if (optional) {
            std::printf("replay: skipped the folder %s: it is absent\n", path.c_str());
            missingOptional = true;
        } else {
            std::fprintf(stderr, "replay: no such file or folder: %s\n", path.c_str());
            return 2;
        }
    }
    std::size_t replayed = 0;
    for (const auto& file : files) {
        if (!replayFile(file)) {
            return 1;
        }
        ++replayed;
    }
    std::printf("replay: %zu inputs ran clean\n", replayed);
    return missingOptional && replayed == 0 ? skipped : 0;
}
