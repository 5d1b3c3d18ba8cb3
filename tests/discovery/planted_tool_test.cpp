// A reg.exe planted in the program's folder or the working folder is never
// the one that lists the drivers: the system's own tool is.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "common/host_path.hpp"
#include "discovery/probe.hpp"
#include "discovery/registry_scan.hpp"
#include "registry_scene.hpp"

namespace vh {
namespace {

std::wstring folderOf(const std::wstring& path) {
    return path.substr(0, path.find_last_of(L"\\/"));
}

std::wstring programFolder() {
    std::wstring path(MAX_PATH, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return folderOf(path);
}

std::wstring workingFolder() {
    std::wstring path(MAX_PATH, L'\0');
    DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(path.size()), path.data());
    path.resize(n);
    return path;
}

// The engine itself, beside this test program in the build folder. Run as
// a tool it prints its READY line and no key line, so it would list no
// driver. (Wine's own tools will not do: a copy of one named reg.exe starts
// Wine's built-in reg.exe.)
std::wstring engineProgram() {
    std::string dir = ENGINE_TEST_DATA_DIR;
    const std::string path =
        vh::testing::hostPathBackslashed(dir.substr(0, dir.rfind('/')) + "/engine.exe");
    return std::wstring(path.begin(), path.end());
}

// Copies of another program named reg.exe, removed again at the end.
class PlantedTools {
  public:
    explicit PlantedTools(const std::wstring& standIn) {
        for (const std::wstring& folder : {programFolder(), workingFolder()}) {
            std::wstring target = folder + L"\\reg.exe";
            if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
            if (CopyFileW(standIn.c_str(), target.c_str(), TRUE)) planted_.push_back(target);
        }
    }
    ~PlantedTools() {
        for (const std::wstring& p : planted_) DeleteFileW(p.c_str());
    }
    size_t count() const { return planted_.size(); }

  private:
    std::vector<std::wstring> planted_;
};

TEST(PlantedTool, SystemRegExeRunsInstead) {
    vhtest::RegistryScene scene;
    scene.device("Alpha", "{D15C0301-AAAA-4BBB-8CCC-000000000001}", "Alpha");
    scene.apply();
    const std::wstring standIn = engineProgram();
    ASSERT_NE(GetFileAttributesW(standIn.c_str()), INVALID_FILE_ATTRIBUTES)
        << "engine.exe is not built";
    PlantedTools planted(standIn);
    ASSERT_GT(planted.count(), 0u);

    std::vector<driverDesc> list = regDrivers();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Name, "Alpha");
    EXPECT_EQ(listDrivers(), "0,Alpha,2,2,48000,ASIO,64,2048,256,-1");
}

} // namespace
} // namespace vh
#endif
