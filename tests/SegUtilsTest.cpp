#include <gtest/gtest.h>

#include <cstring>

#include "Exception.h"
#include "SegUtils.h"
#include "TestFiles.h"

namespace {

TEST(SizeCodeTest, ResolutionToSizeCode) {
  const struct {
    std::uint32_t resolution;
    std::uint32_t code;
  } cases[] = {{0, 0},     {64, 0},    {100, 0},   {127, 0},        {128, 1},
               {255, 1},   {256, 2},   {8192, 7},  {16383, 7},      {16384, 8},
               {32767, 8}, {32768, 0}, {65536, 0}, {0xFFFFFFFFu, 0}};
  for (const auto& c : cases) EXPECT_EQ(ResolutionToSizeCode(c.resolution), c.code) << c.resolution;
}

TEST(SizeCodeTest, SizeCodeToResolution) {
  const struct {
    std::int32_t code;
    std::uint32_t resolution;
  } cases[] = {{0, 64}, {1, 128}, {7, 8192}, {8, 16384}, {25, 2147483648u}, {26, 0},
               {27, 2}, {-1, 32}, {-5, 2},   {32, 64},   {INT32_MIN, 64}};
  for (const auto& c : cases) EXPECT_EQ(SizeCodeToResolution(c.code), c.resolution) << c.code;
}

TEST(SizeCodeTest, PowersOfTwoFrom64To16384SurviveTheRoundTrip) {
  for (std::uint32_t r = 64; r <= 16384; r *= 2) {
    EXPECT_EQ(SizeCodeToResolution(static_cast<std::int32_t>(ResolutionToSizeCode(r))), r);
  }
}

TEST(TagChoiceTest, OnlyAll00AndAllFFShrink) {
  const struct {
    const char* name;
    Bytes block;
    std::int32_t tag;
  } cases[] = {
      {"all 00", Block(0x00), SegZeroTag},
      {"all FF", Block(0xFF), SegFullTag},
      {"all 55", Block(0x55), SegDataTag},
      {"one 01 among 00",
       [] {
         Bytes b = Block(0x00);
         b[300] = 1;
         return b;
       }(),
       SegDataTag},
      {"last byte 01",
       [] {
         Bytes b = Block(0x00);
         b[511] = 1;
         return b;
       }(),
       SegDataTag},
      {"one FE among FF",
       [] {
         Bytes b = Block(0xFF);
         b[0] = '\xFE';
         return b;
       }(),
       SegDataTag},
      {"00 then FF",
       [] {
         Bytes b = Block(0x00);
         std::memset(b.data() + 256, 0xFF, 256);
         return b;
       }(),
       SegDataTag},
      {"pattern", PatternBlock(9), SegDataTag},
      // The first eight bytes count like all the others.
      {"first eight FF, the rest 00",
       [] {
         Bytes b = Block(0x00);
         std::memset(b.data(), 0xFF, 8);
         return b;
       }(),
       SegDataTag},
      {"first eight 00, the rest FF",
       [] {
         Bytes b = Block(0xFF);
         std::memset(b.data(), 0x00, 8);
         return b;
       }(),
       SegDataTag},
      {"one bit set in the first eight bytes",
       [] {
         Bytes b = Block(0x00);
         b[5] = 0x10;
         return b;
       }(),
       SegDataTag},
  };
  for (const auto& c : cases) {
    SegmentBlock block;
    std::memcpy(block.bytes, c.block.data(), SegBlockSize);
    EXPECT_EQ(ChooseSegmentTag(block), c.tag) << c.name;
  }
}

// The format operations on real files, opened through the platform layer.
class SegFileTest : public TempDirTest {
 protected:
  fs::path PathOf(const char* name) const { return dir / name; }

  // As the conversion makes its output.
  FileHandle CreateFile(const char* name) {
    const FileHandle file = ReplaceFileHeld(PathOf(name).u8string());
    EXPECT_NE(file, InvalidFileHandle);
    return file;
  }

  FileHandle OpenWith(const char* name, const Bytes& bytes) {
    WriteBytes(PathOf(name), bytes);
    const FileHandle file = OpenFileHeld(PathOf(name).u8string());
    EXPECT_NE(file, InvalidFileHandle);
    return file;
  }

  // A held file cannot be opened again until its handle is closed.
  bool TestClosed(const char* name) {
    const FileHandle again = OpenFileHeld(PathOf(name).u8string());
    if (again == InvalidFileHandle) return false;
    CloseFile(again);
    return true;
  }

  static void ExpectThrows(const std::function<void()>& action, const char* message) {
    try {
      action();
      ADD_FAILURE() << "no error raised, expected " << message;
    } catch (const Exception& error) {
      EXPECT_EQ(error.Message(), message);
    }
  }
};

TEST_F(SegFileTest, WriteMapHeaderBytes) {
  const struct {
    std::uint32_t resolution;
    std::int32_t carry, info;
    Bytes expected;
  } cases[] = {
      {128, 3, 0,
       Bytes("\x01\0\0\0\x01\0\0\0\x09\0\0\0\x03\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0\xFF\xFF\xFF\xFF",
             32)},
      {128, 3, 5, HeaderBytes(1, 3, 5)},
      {16384, 2147483646, 0,
       Int32Bytes(8) + Int32Bytes(8) + Bytes("\x04\0\0\x80", 4) + Int32Bytes(2147483646) +
           Int32Bytes(0) + Int32Bytes(2) + Int32Bytes(0) + Int32Bytes(-1)},
      {32768, -6, 0, HeaderBytes(0, -6, 0)},
  };
  ASSERT_EQ(HeaderBytes(1, 3, 5).substr(8, 12), Int32Bytes(9) + Int32Bytes(1) + Int32Bytes(5));
  for (const auto& c : cases) {
    const FileHandle file = CreateFile("header");
    WriteMapHeader(file, c.resolution, c.carry, c.info);
    PlaceNewFile(file);
    EXPECT_EQ(ReadBytes(PathOf("header")), c.expected) << c.resolution << " " << c.carry;
  }
}

TEST_F(SegFileTest, ReadMapHeaderDecodesSizeAndReturnsCarryAndInfo) {
  // Field 1 decodes to 2048, so only field 0 gives 512.
  const Bytes header = Int32Bytes(3) + Int32Bytes(5) + Int32Bytes(99) + Int32Bytes(-7) +
                       Int32Bytes(4) + Bytes(12, 'x') + "tail";
  const FileHandle file = OpenWith("map", header);
  const MapHeaderFields fields = ReadMapHeader(file);
  EXPECT_EQ(fields.resolution, 512u);
  EXPECT_EQ(fields.carryValue, -7);
  EXPECT_EQ(fields.infoFlag, 4);
  char next[4];
  EXPECT_EQ(ReadFileBytes(file, next, 4), 4u) << "reads exactly 32 bytes";
  EXPECT_EQ(Bytes(next, 4), "tail");
  CloseFile(file);
}

TEST_F(SegFileTest, ReadSegmentDecodesEveryTag) {
  const struct {
    const char* name;
    Bytes record;
    Bytes block;
  } cases[] = {
      {"zero", Int32Bytes(0), Block(0x00)},
      {"full", Int32Bytes(1), Block(0xFF)},
      {"data", Int32Bytes(-1) + PatternBlock(1), PatternBlock(1)},
      {"tag 7", Int32Bytes(7) + PatternBlock(2), PatternBlock(2)},
      {"tag 2", Int32Bytes(2) + Block(0x00), Block(0x00)},
  };
  for (const auto& c : cases) {
    const FileHandle file = OpenWith("map", c.record + "next");
    SegmentBlock block;
    std::memset(block.bytes, 0x5A, SegBlockSize);  // what was there before must not leak
    ReadSegment(file, block);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(block.bytes), SegBlockSize), c.block) << c.name;
    char next[4];
    EXPECT_EQ(ReadFileBytes(file, next, 4), 4u) << c.name;
    EXPECT_EQ(Bytes(next, 4), "next") << c.name;
    CloseFile(file);
  }
}

TEST_F(SegFileTest, WriteSegmentShrinksUniformBlocks) {
  const struct {
    const char* name;
    Bytes block;
    Bytes record;
  } cases[] = {
      {"all 00", Block(0x00), Int32Bytes(0)},
      {"all FF", Block(0xFF), Int32Bytes(1)},
      {"all 55", Block(0x55), Int32Bytes(-1) + Block(0x55)},
      {"pattern", PatternBlock(4), Int32Bytes(-1) + PatternBlock(4)},
  };
  for (const auto& c : cases) {
    SegmentBlock block;
    std::memcpy(block.bytes, c.block.data(), SegBlockSize);
    const FileHandle file = CreateFile("out");
    WriteSegment(file, block);
    PlaceNewFile(file);
    EXPECT_EQ(ReadBytes(PathOf("out")), c.record) << c.name;
  }
}

TEST_F(SegFileTest, WriteSegmentTagWritesTheBlockOnlyForTheDataTag) {
  SegmentBlock block;
  std::memcpy(block.bytes, PatternBlock(8).data(), SegBlockSize);
  const FileHandle file = CreateFile("out");
  WriteSegmentTag(file, block, SegFullTag);
  WriteSegmentTag(file, block, SegZeroTag);
  WriteSegmentTag(file, block, SegDataTag);
  PlaceNewFile(file);
  EXPECT_EQ(ReadBytes(PathOf("out")),
            Int32Bytes(1) + Int32Bytes(0) + Int32Bytes(-1) + PatternBlock(8));
}

TEST_F(SegFileTest, ShortReadsFailAndCloseOnlyACutDataRecord) {
  const struct {
    const char* name;
    Bytes contents;
    bool header;
    bool closed;
  } cases[] = {
      {"empty file, header", "", true, false},
      {"31-byte header", Bytes(31, '\0'), true, false},
      {"no tag", "", false, false},
      {"3-byte tag", Bytes(3, '\0'), false, false},
      {"tag without data", Int32Bytes(-1), false, true},
      {"511 data bytes", Int32Bytes(-1) + Bytes(511, 'a'), false, true},
      {"tag 7, 1 data byte", Int32Bytes(7) + "a", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileHandle file = OpenWith("map", c.contents);
    SegmentBlock block;
    if (c.header) {
      ExpectThrows([&] { ReadMapHeader(file); }, "Error reading file");
    } else {
      ExpectThrows([&] { ReadSegment(file, block); }, "Error reading file");
    }
    EXPECT_EQ(TestClosed("map"), c.closed);
    if (!c.closed) CloseFile(file);
  }
}

// A file opened for reading only refuses every write.
TEST_F(SegFileTest, FailedWritesCloseOnlyAfterTheHeader) {
  SegmentBlock block;
  std::memcpy(block.bytes, PatternBlock(5).data(), SegBlockSize);
  const struct {
    const char* name;
    std::function<void(FileHandle)> write;
    bool closed;
  } cases[] = {
      {"header", [](FileHandle f) { WriteMapHeader(f, 128, 0, 0); }, true},
      {"filler tag", [&](FileHandle f) { WriteSegmentTag(f, block, SegFullTag); }, false},
      {"data record", [&](FileHandle f) { WriteSegment(f, block); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileHandle file = OpenWith("readonly", "");
    ExpectThrows([&] { c.write(file); }, "Error writing file");
    EXPECT_EQ(TestClosed("readonly"), c.closed);
    if (!c.closed) CloseFile(file);
    EXPECT_EQ(ReadBytes(PathOf("readonly")), "");
  }
}

}  // namespace
