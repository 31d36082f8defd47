// The built program run as a child process in a fresh directory: its exact
// console bytes, exit code and output file, and an input left as it was.

#include <gtest/gtest.h>

#include <optional>

#include "RunChild.h"
#include "TestFiles.h"

namespace {

class EndToEndTest : public TempDirTest {
 protected:
  fs::path PathOf(const std::string& name) const { return dir / name; }

  // Runs a conversion and checks what every run must give: the banner first,
  // nothing on standard error, and the input unchanged.
  ProgramRun Convert(const std::vector<std::string>& arguments) {
    const std::optional<Bytes> before = ReadIfFile(arguments.at(0));
    ProgramRun run = RunGorvale(dir, arguments);
    EXPECT_EQ(run.standardOutput.substr(0, BannerText().size()), BannerText());
    run.standardOutput.erase(0, BannerText().size());
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(ReadIfFile(arguments.at(0)), before) << "the input changed";
    return run;
  }

  std::optional<Bytes> ReadIfFile(const std::string& name) const {
    if (!fs::is_regular_file(PathOf(name))) return std::nullopt;
    return ReadBytes(PathOf(name));
  }
};

TEST_F(EndToEndTest, AnyArgumentCountButTwoPrintsTheUsage) {
  const std::string usage =
      Lines({"Usage: " + GorvalePath().filename().string() + " <InPathFile> <OutPathFile>"});
  const std::vector<std::vector<std::string>> forms = {{}, {"a.map"}, {"a.map", "b.map", "c.map"}};
  for (const auto& arguments : forms) {
    const ProgramRun run = RunGorvale(dir, arguments);
    EXPECT_EQ(run.standardOutput, BannerText() + usage) << arguments.size();
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(run.exitCode, 0);
  }
  EXPECT_TRUE(fs::is_empty(dir)) << "no file is opened or made";
}

TEST_F(EndToEndTest, ConvertsMapsOfEverySizeClass) {
  const struct {
    std::int32_t sizeCode;
    std::uint32_t resolution;
    bool zeroTags = false;  // every record a zero tag, which keeps the largest maps small
  } cases[] = {{0, 64}, {1, 128}, {2, 256}, {3, 512}, {5, 2048}, {6, 4096, true}, {7, 8192, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolution);
    const std::uint32_t n = c.resolution / 64;
    const std::vector<Segment> segments =
        c.zeroTags ? std::vector<Segment>(n * n, ZeroSegment()) : MixedSegments(n * n);
    // Bytes after the records are never read.
    WriteBytes(PathOf("in.map"), MapBytes(HeaderBytes(c.sizeCode, 41, 0), segments) + "trailing");
    WriteBytes(PathOf("out.map"), Bytes(100000, 'o'));  // an old file is replaced
    const ProgramRun run = Convert({"in.map", "out.map"});
    EXPECT_EQ(run.standardOutput, ReportText(c.resolution));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(ReadBytes(PathOf("out.map")), ExpandedMapBytes(c.sizeCode, 41, n, segments));
  }
}

TEST_F(EndToEndTest, PlacesTheOldGridInTheMiddle) {
  const Bytes a = Int32Bytes(-1) + PatternBlock(1);
  const Bytes b = Int32Bytes(-1) + PatternBlock(2);
  const Bytes f = Int32Bytes(1);
  const Bytes z = Int32Bytes(0);
  // 128 x 128: the four records fill rows and columns 2 and 3 of 4.
  WriteBytes(PathOf("in.map"), HeaderBytes(1, 0, 0) + a + z + Int32Bytes(-1) + Block(0xFF) + b);
  Convert({"in.map", "out.map"});
  EXPECT_EQ(ReadBytes(PathOf("out.map")),
            HeaderBytes(2, 0, 0) + f + f + f + f + f + a + z + f + f + f + b + f + f + f + f + f);
  // 64 x 64: the one record goes to row 1, column 1 of 2 x 2.
  WriteBytes(PathOf("one.map"), HeaderBytes(0, 0, 0) + a);
  const ProgramRun run = Convert({"one.map", "out.map"});
  EXPECT_EQ(run.standardOutput,
            Lines({"Current map resolution: 64 x 64", "Current number of segments: 1 x 1",
                   "New map resolution: 128 x 128", "New number of segments: 2 x 2"}));
  EXPECT_EQ(ReadBytes(PathOf("out.map")), HeaderBytes(1, 0, 0) + a + f + f + f);
  // 256 x 256: the sixteen records fill rows and columns 3 to 6 of 8.
  std::vector<Bytes> r;
  Bytes four = HeaderBytes(2, 0, 0);
  for (int i = 0; i < 16; ++i) {
    r.push_back(Int32Bytes(-1) + PatternBlock(static_cast<unsigned char>(20 + i)));
    four += r.back();
  }
  WriteBytes(PathOf("four.map"), four);
  Convert({"four.map", "out.map"});
  const Bytes border = f + f + f + f + f + f + f + f;
  const Bytes grid = border + border +                                //
                     f + f + r[0] + r[1] + r[2] + r[3] + f + f +      //
                     f + f + r[4] + r[5] + r[6] + r[7] + f + f +      //
                     f + f + r[8] + r[9] + r[10] + r[11] + f + f +    //
                     f + f + r[12] + r[13] + r[14] + r[15] + f + f +  //
                     border + border;
  EXPECT_EQ(ReadBytes(PathOf("out.map")), HeaderBytes(3, 0, 0) + grid);
}

TEST_F(EndToEndTest, EmptyArgumentsAreNoArguments) {
  WriteBytes(PathOf("in.map"), MapBytes(HeaderBytes(1, 0, 0), MixedSegments(4)));
  const ProgramRun run = Convert({"in.map", "", "out.map", ""});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.standardOutput, ReportText(128));
  EXPECT_EQ(ReadBytes(PathOf("out.map")), ExpandedMapBytes(1, 0, 2, MixedSegments(4)));
}

// What a failed conversion leaves: its one message after whatever was
// printed, exit code 1, and the output file in a known state.
TEST_F(EndToEndTest, EveryFailureGivesItsMessageAndLeavesTheOutputAsTheTableSays) {
  const Bytes filler = Int32Bytes(1);
  const Bytes header128 = HeaderBytes(1, 0, 0);
  const Bytes header256 = HeaderBytes(2, 0, 0);
  const Bytes record = Int32Bytes(-1) + PatternBlock(6);
  const Bytes untouched = "an old file that must survive";
  // CheckedElsewhere: the output is the input or a directory, checked by Convert
  // and by the file kept in the directory.
  enum class Out { CheckedElsewhere, Untouched, Is };
  const struct {
    const char* name;
    std::optional<Bytes> input;  // none: no such file
    std::string output;          // the output's name
    std::string text;            // after the banner
    Out state;
    Bytes outputBytes = {};  // for Out::Is
  } cases[] = {
      {"missing input", std::nullopt, "out.map", "Error opening file: in.map\r\n", Out::Untouched},
      {"31-byte input", Bytes(31, '\0'), "out.map", "Error reading file\r\n", Out::Is, ""},
      {"info map", HeaderBytes(1, 0, 3) + record, "out.map", "Info maps not supported yet.\r\n",
       Out::Is, ""},
      {"info flag -1", HeaderBytes(1, 0, -1) + record, "out.map",
       "Info maps not supported yet.\r\n", Out::Is, ""},
      {"info flag 0x80000000", HeaderBytes(1, 0, INT32_MIN) + record, "out.map",
       "Info maps not supported yet.\r\n", Out::Is, ""},
      {"resolution 32", HeaderBytes(-1, 0, 0), "out.map", "Map resolution not supported: 32\r\n",
       Out::Is, ""},
      {"resolution 0", HeaderBytes(26, 0, 0), "out.map", "Map resolution not supported: 0\r\n",
       Out::Is, ""},
      {"resolution 16384", HeaderBytes(8, 0, 0), "out.map",
       "Map resolution not supported: 16384\r\n", Out::Is, ""},
      {"resolution 2^31", HeaderBytes(25, 0, 0), "out.map",
       "Map resolution not supported: 2147483648\r\n", Out::Is, ""},
      {"header only", header128, "out.map", ReportText(128) + "Error reading file\r\n", Out::Is,
       header256 + filler + filler + filler + filler + filler},
      {"cut inside a tag", header128 + Int32Bytes(0) + "\x01\x00", "out.map",
       ReportText(128) + "Error reading file\r\n", Out::Is,
       header256 + filler + filler + filler + filler + filler + Int32Bytes(0)},
      {"cut inside data", header128 + record + Int32Bytes(-1) + Bytes(511, 'd'), "out.map",
       ReportText(128) + "Error reading file\r\n", Out::Is,
       header256 + filler + filler + filler + filler + filler + record},
      {"same name twice", header128, "in.map", "Error creating file: in.map\r\n",
       Out::CheckedElsewhere},
      {"same file, other spelling", header128, "./in.map", "Error creating file: ./in.map\r\n",
       Out::CheckedElsewhere},
      {"output is a directory", header128, "sub", "Error creating file: sub\r\n",
       Out::CheckedElsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(PathOf("in.map"));
    fs::remove_all(PathOf("out.map"));
    fs::create_directory(PathOf("sub"));
    WriteBytes(PathOf("sub") / "kept", "x");
    if (c.input) WriteBytes(PathOf("in.map"), *c.input);
    if (c.state == Out::Untouched) WriteBytes(PathOf(c.output), untouched);
    const ProgramRun run = Convert({"in.map", c.output});
    EXPECT_EQ(run.standardOutput, c.text);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(ReadBytes(PathOf("sub") / "kept"), "x");
    if (c.state == Out::Untouched) {
      EXPECT_EQ(ReadBytes(PathOf(c.output)), untouched);
    } else if (c.state == Out::Is) {
      EXPECT_EQ(ReadBytes(PathOf(c.output)), c.outputBytes);
    }
  }
}

TEST_F(EndToEndTest, ADirectoryIsNoInput) {
  fs::create_directory(PathOf("maps"));
  const ProgramRun run = Convert({"maps", "out.map"});
  EXPECT_EQ(run.standardOutput, "Error opening file: maps\r\n");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(fs::is_directory(PathOf("maps")));
}

TEST_F(EndToEndTest, TheShippedSampleIsWhatItsGeneratorWritesAndConverts) {
  const ProgramRun made = RunChild(MAKE_SAMPLE_MAP_PROGRAM, dir, {PathOf("fresh.map").string()});
  ASSERT_EQ(made.exitCode, 0) << made.standardError;
  const Bytes sample = ReadBytes(SAMPLE_MAP);
  EXPECT_EQ(ReadBytes(PathOf("fresh.map")), sample);
  WriteBytes(PathOf("sample.map"), sample);
  const ProgramRun run = Convert({"sample.map", "out.map"});
  EXPECT_EQ(run.standardOutput, ReportText(256));
  EXPECT_EQ(run.exitCode, 0);
  // The sample's 4 x 4 records: a diagonal segment d on the diagonal, zero and
  // full records between, and two data records that shrink, all 00 at the end
  // of row 1 and all FF at the start of row 4.
  const Bytes d = sample.substr(32, 516);
  ASSERT_EQ(d.substr(0, 4), Int32Bytes(-1));
  const Bytes z = Int32Bytes(0);
  const Bytes f = Int32Bytes(1);
  const Bytes border = f + f + f + f + f + f + f + f;
  const Bytes grid = border + border +                //
                     f + f + d + f + z + z + f + f +  //
                     f + f + f + d + f + z + f + f +  //
                     f + f + z + f + d + f + f + f +  //
                     f + f + f + z + f + d + f + f +  //
                     border + border;
  EXPECT_EQ(ReadBytes(PathOf("out.map")), HeaderBytes(3, 3, 0) + grid);
}

}  // namespace
