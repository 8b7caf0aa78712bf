// JSONTestSuite's parsing corpus through the whole road, read where it lies: every file gets
// exactly one well-defined answer, the one Qt's reader calls for. The counts by the suite's
// label (y_ accept, n_ reject, i_ either) and by answer are printed.
#include "road.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

TEST(JsonTestSuite, EveryFileGetsExactlyOneWellDefinedAnswer)
{
    const std::filesystem::path folder(KEMWS_JSON_TEST_SUITE_DIR);
    std::error_code error;
    // The overload with an error code returns false for a folder that is absent or cannot be
    // examined instead of throwing, so the test is skipped, not failed.
    if (!std::filesystem::is_directory(folder, error)) {
        GTEST_SKIP() << "skipped: the JSONTestSuite folder " << folder.string()
                     << " is absent; set the CMake cache variable KEMWS_JSON_TEST_SUITE_DIR "
                        "to its test_parsing folder";
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") {
            files.push_back(entry.path());
        }
    }
    // directory_iterator gives no fixed order; sorted, the files run and fail in the same order
    // each time.
    std::sort(files.begin(), files.end());
    // A folder that exists but holds no .json file is a failure, not a skip: a wrong path would
    // otherwise go unnoticed.
    ASSERT_FALSE(files.empty()) << folder.string() << " holds no .json file";

    // counts[prefix][answer]
    std::map<std::string, std::map<std::string, int>> counts;
    std::map<std::string, int> answers;
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        SCOPED_TRACE(name);
        // Binary mode keeps line ends and control bytes as they lie in the file.
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << "cannot read " << file.string();
        const std::string content{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
        // Passing the size keeps the bytes after an embedded NUL.
        const QByteArray input(content.data(), static_cast<qsizetype>(content.size()));

        Road::RecordingLogger logger;
        const Road::Answer answer = Road::travel(input, logger);
        EXPECT_EQ(Road::violation(input, answer, logger.records()), "");
        const std::string label = Road::label(answer);
        EXPECT_NE(label, "malformed");
        // The first two characters of the name are the suite's label. A key not seen before starts
        // at 0.
        ++counts[name.substr(0, 2)][label];
        ++answers[label];
    }
    for (const char* prefix : {"y_", "n_", "i_"}) {
        // count() only looks; counts[prefix] would add the missing key and so print a line of 0
        // files below.
        EXPECT_TRUE(counts.count(prefix)) << "no file named " << prefix << "*";
    }

    std::printf("JSONTestSuite: %zu files in %s\n", files.size(), folder.string().c_str());
    for (const auto& [prefix, byAnswer] : counts) {
        int total = 0;
        for (const auto& [label, count] : byAnswer) {
            total += count;
        }
        std::printf("  %s*: %d files\n", prefix.c_str(), total);
        for (const auto& [label, count] : byAnswer) {
            std::printf("      %-26s %d\n", label.c_str(), count);
        }
    }
    std::printf("  by answer:\n");
    for (const auto& [label, count] : answers) {
        std::printf("      %-26s %d\n", label.c_str(), count);
    }
}

} // namespace
