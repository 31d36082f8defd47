// The resources of the built Gorvale.exe, read back as Windows reads them: the
// application manifest and the version information.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

const char* const ProgramPath = GORVALE_PROGRAM;
const std::string ProjectVersion = GORVALE_PROJECT_VERSION;

std::string ReadManifest() {
  const HMODULE module = LoadLibraryExA(ProgramPath, nullptr,
                                        LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    ADD_FAILURE() << "cannot load " << ProgramPath << ": error " << GetLastError();
    return "";
  }
  std::string text;
  const HRSRC resource = FindResourceA(module, CREATEPROCESS_MANIFEST_RESOURCE_ID, RT_MANIFEST);
  const HGLOBAL loaded = resource != nullptr ? LoadResource(module, resource) : nullptr;
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (bytes != nullptr) {
    text.assign(static_cast<const char*>(bytes), SizeofResource(module, resource));
  } else {
    ADD_FAILURE() << "no manifest of resource id 1 in " << ProgramPath;
  }
  FreeLibrary(module);
  return text;
}

std::vector<char> ReadVersionInfo() {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(ProgramPath, &ignored);
  std::vector<char> data(size);
  if (size == 0 || !GetFileVersionInfoA(ProgramPath, 0, size, data.data())) {
    ADD_FAILURE() << "no version information in " << ProgramPath << ": error " << GetLastError();
    data.clear();
  }
  return data;
}

std::string FormatVersion(DWORD high, DWORD low) {
  return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." +
         std::to_string(HIWORD(low)) + "." + std::to_string(LOWORD(low));
}

TEST(WindowsResourceTest, TheManifestAsksToRunAsTheInvokerWithoutVirtualization) {
  const std::string manifest = ReadManifest();
  EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"),
            std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("<longPathAware"), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("activeCodePage"), std::string::npos) << manifest;
  // Windows Vista, 7, 8, 8.1 and 10/11.
  for (const char* id :
       {"{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
    EXPECT_NE(manifest.find(std::string("<supportedOS Id=\"") + id + "\"/>"), std::string::npos)
        << id;
  }
}

TEST(WindowsResourceTest, TheFixedVersionIsTheProjectVersion) {
  const std::vector<char> data = ReadVersionInfo();
  ASSERT_FALSE(data.empty());
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(data.data(), "\\", &value, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(FormatVersion(fixed->dwFileVersionMS, fixed->dwFileVersionLS), ProjectVersion + ".0");
  EXPECT_EQ(FormatVersion(fixed->dwProductVersionMS, fixed->dwProductVersionLS),
            ProjectVersion + ".0");
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST(WindowsResourceTest, TheVersionStringsNameTheProgramAndItsVersion) {
  const std::vector<char> data = ReadVersionInfo();
  ASSERT_FALSE(data.empty());
  // The strings sit under the language and code page that Translation names.
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", &value, &length));
  ASSERT_GE(length, 2 * sizeof(WORD));
  const auto* translation = static_cast<const WORD*>(value);
  char block[32];
  snprintf(block, sizeof block, "\\StringFileInfo\\%04x%04x\\", translation[0], translation[1]);

  const struct {
    const char* name;
    std::string expected;
  } cases[] = {
      {"FileVersion", ProjectVersion},
      {"ProductVersion", ProjectVersion},
      {"FileDescription", "Gorvale path map expander"},
      {"ProductName", "Gorvale"},
      {"InternalName", "Gorvale"},
      {"OriginalFilename", "Gorvale.exe"},
      {"LegalCopyright", "Copyright (c) 2026 The Gorvale authors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char* text = nullptr;
    UINT textLength = 0;
    const std::string query = block + std::string(c.name);
    ASSERT_TRUE(
        VerQueryValueA(data.data(), query.c_str(), reinterpret_cast<void**>(&text), &textLength));
    EXPECT_EQ(std::string(text), c.expected);
  }
}

}  // namespace
