// The list of the optional keys against the documentation: docs/configuration.md has one table of
// them, with one row for each key the readers know and none for a key they do not.
#include "src/options/Lx8OptionalKeys.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace
{

constexpr char kSection[] = "## The optional keys";

// The key of each row ("| `key` | ...") of the tables under the section's heading, up to the next
// heading of its level, with the number of rows that name it.
std::map<std::string, int> DocumentedKeys(const std::string& text, int& tables)
{
    std::map<std::string, int> keys;
    tables = 0;
    const size_t start = text.find(std::string("\n") + kSection);
    if (start == std::string::npos)
    {
        return keys;
    }
    const size_t end = text.find("\n## ", start + 1);
    const std::string section = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    bool inTable = false;
    for (size_t begin = 0; begin < section.size();)
    {
        const size_t stop = section.find('\n', begin);
        const std::string line = section.substr(begin, stop == std::string::npos ? std::string::npos : stop - begin);
        begin = stop == std::string::npos ? section.size() : stop + 1;
        const bool row = line.rfind('|', 0) == 0;
        tables += row && !inTable ? 1 : 0;
        inTable = row;
        if (line.rfind("| `", 0) == 0)
        {
            const size_t close = line.find('`', 3);
            ++keys[line.substr(3, close - 3)];
        }
    }
    return keys;
}

TEST(Lx8OptionalKeys, TheDocumentationHasOneTableWithARowForEveryKey)
{
    const std::string path = std::string(VORN_SOURCE_DIR) + "/docs/configuration.md";
    const std::string text = vorn_test::ReadFile(path);
    ASSERT_FALSE(text.empty()) << "cannot read " << path;
    int tables = 0;
    std::map<std::string, int> documented = DocumentedKeys(text, tables);
    ASSERT_FALSE(documented.empty()) << "no table under \"" << kSection << "\" in " << path;
    EXPECT_EQ(tables, 1) << "the optional keys are described in more than one table";
    for (const char* key : Vorn_Lx8::kLx8OptionalKeys)
    {
        EXPECT_EQ(documented[key], 1) << "the table has " << documented[key] << " rows for `" << key << "`";
        documented.erase(key);
    }
    for (const auto& [key, rows] : documented)
    {
        ADD_FAILURE() << "the table has a row for `" << key << "`, which no reader knows";
    }
}

}  // namespace
