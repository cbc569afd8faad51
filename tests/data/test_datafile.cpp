/*
 * Data files: every message of the readers and writers from a small file that shows it, golden
 * output of every writer, the dispatch by extension, and atomic saves.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fnmatch.h>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>

#include "DataTestUtil.h"
#include "data/BIN.h"
#include "data/CSRC.h"
#include "data/DATAFILE.h"
#include "data/HEX.h"
#include "data/SREC.h"

using namespace dt;

namespace {
// Fixture whose helpers all go through the extension dispatch. Each helper empties Log before its
// call, so Log.Errors() holds only that call's messages. Each load replaces Img with a new image,
// so data from an earlier load never shows up in a later check.
class DataFile : public TempDirTest {
protected:
  // Reads sContent saved as sName through the dispatch; returns the result, fills Log and Img.
  int Load(const std::string& sName, const std::string& sContent, uint32_t StartAddr = 0) {
    // The content is written into the temporary directory under sName, and the extension of that
    // name selects the reader.
    WriteFile(Path(sName), sContent);
    return LoadPath(Path(sName), StartAddr);
  }
  // Reads a path that may not be a plain file, such as a missing one, a pipe or a directory. The
  // open-error tests need this, because they must not write the file first.
  int LoadPath(const std::string& sPath, uint32_t StartAddr = 0) {
    Log = MsgLog{};
    // A new, empty image for every read, so ToMap and the flags reflect this read alone.
    Img.reset(DATAIMAGE_Create());
    // StartAddr is where binary data is placed; the binary tests read the same file at 0x08000000
    // and at 0xFFFF0000.
    return DATAFILE_Read(MsgLog::Func, &Log, Img.get(), sPath.c_str(), StartAddr);
  }
  // The default range 0..0xFFFFFFFF asks for every byte of the image.
  int Save(const std::string& sName, DataImage* p, uint32_t First = 0, uint32_t Last = 0xFFFFFFFF) {
    Log = MsgLog{};
    // The write takes the image first and the message callback last, the reverse of DATAFILE_Read.
    return DATAFILE_Write(p, Path(sName).c_str(), First, Last, MsgLog::Func, &Log);
  }
  MsgLog Log;
  ImagePtr Img;
};

// One reader failure. sName names the generated instance, Result is the expected return value and
// Error is the expected joined error text.
struct ReadErrorCase {
  const char* sName;
  const char* sFile; // file name: selects the reader
  std::string Content;
  int Result;
  std::string Error;
};
} // namespace

class DataFileReadError : public DataFile, public ::testing::WithParamInterface<ReadErrorCase> {};

TEST_P(DataFileReadError, Message) {
  const ReadErrorCase& c = GetParam();
  EXPECT_EQ(Load(c.sFile, c.Content), c.Result);
  EXPECT_EQ(Log.Errors(), c.Error);
  // For an unsupported type no reader runs, so the modified flag is left unchecked there.
  if (c.Result != DATAFILE_ERR_UNSUPPORTED) {
    EXPECT_FALSE(DATAIMAGE_IsModified(Img.get())); // every reader clears it, whatever the result
  }
}

// -4 means the first line is not a record at all; -5 is any error found later. The checksum is the
// two's complement of the byte sum: 04+00+00+00+01+02+03+04 = 0x0E gives 0xF2, so F3 fails. In
// ChecksumSmallValues, 02+FF+05 = 0x106 gives 0xFA, and the 0x00 found is still printed with two
// digits. The NUL case passes a length of 35 so the string keeps its embedded NUL, which the
// message shows as '?'. With the base 0xFFFF0000, 4 bytes at offset 0xFFFE would pass 0xFFFFFFFF.
// Each bare LF counts as a line.
INSTANTIATE_TEST_SUITE_P(
    Hex, DataFileReadError,
    ::testing::Values(
        ReadErrorCase{"Empty", "a.hex", "", -4, "Error in line 1: Not a hex file"},
        ReadErrorCase{"BlankFirstLine", "a.hex", "\r\n:00000001FF\r\n", -4, "Error in line 1: Not a hex file"},
        ReadErrorCase{"NoColon", "a.hex", ":0400000001020304F2\r\nX0\r\n", -5,
                      "Error in line 2: Unexpected character (Expected: :, Found: X)"},
        ReadErrorCase{"EmbeddedNul", "a.hex", std::string(":0400000001020304F2\r\n\0:00000001FF\r\n", 35), -5,
                      "Error in line 2: Unexpected character (Expected: :, Found: ?)"},
        ReadErrorCase{"BadDigit", "a.hex", ":04000000010203G4F2\r\n", -5,
                      "Error in line 1: Expected Hex character : 0..9, A..F"},
        ReadErrorCase{"TruncatedRecord", "a.hex", ":040000000102", -5,
                      "Error in line 1: Expected Hex character : 0..9, A..F"},
        ReadErrorCase{"Checksum", "a.hex", ":0400000001020304F3\r\n", -5,
                      "Error in line 1: Checksum error !\nExpected: 0xF2, found: 0xF3"},
        ReadErrorCase{"ChecksumSmallValues", "a.hex", ":02000000FF0500\r\n", -5,
                      "Error in line 1: Checksum error !\nExpected: 0xFA, found: 0x00"},
        ReadErrorCase{"Overlap", "a.hex", ":0400000001020304F2\r\n:0400020001020304F0\r\n", -5,
                      "Error in line 2: Areas overlap"},
        ReadErrorCase{"GarbageAfterRecord", "a.hex", ":0400000001020304F2 \r\n", -5,
                      "Error in line 1: Expected CR or LF"},
        ReadErrorCase{"ShortExtendedAddress", "a.hex", ":0100000408F3\r\n", -5,
                      "Error in line 1: Extended address record without its two address bytes"},
        ReadErrorCase{"BeyondTopOfAddressSpace", "a.hex", ":02000004FFFFFC\r\n:04FFFE0001020304F5\r\n", -5,
                      "Error in line 2: Data beyond address 0xFFFFFFFF"},
        ReadErrorCase{"ErrorOnLaterLineCountsLfOnlyLines", "a.hex", ":00000001FF\n\n\n:0400000001020304F3\n",
                      -5, "Error in line 4: Checksum error !\nExpected: 0xF2, found: 0xF3"}),
    [](const auto& info) { return std::string(info.param.sName); });

// The S reader answers -4 when the first character is not 'S', whichever of its extensions is
// used. Its checksum is the ones' complement of count, address and data: 06+00+00+01+02+03 = 0x0C
// gives 0xF3. An S1 count must cover 2 address bytes plus the checksum, so 0x02 is too small. The
// S0 header carries no data but is still checked: 06+48+44+52 = 0xE4 gives 0x1B, not 0x1C.
INSTANTIATE_TEST_SUITE_P(
    Srec, DataFileReadError,
    ::testing::Values(
        ReadErrorCase{"FirstCharBlank", "a.s19", " S1060000010203F3\r\n", -4, "Error in line 1: Not a mot file"},
        ReadErrorCase{"FirstCharLineEnd", "a.mot", "\nS1060000010203F3\r\n", -4, "Error in line 1: Not a mot file"},
        ReadErrorCase{"NotS", "a.srec", "S1060000010203F3\r\nX1060000010203F3\r\n", -5,
                      "Error in line 2: Unexpected character"},
        ReadErrorCase{"TypeNotDigit", "a.s28", "SX060000010203F3\r\n", -5, "Error in line 1: Unexpected character"},
        ReadErrorCase{"BadDigit", "a.s37", "S10600000102G3F3\r\n", -5,
                      "Error in line 1: Expected Hex character : 0..9, A..F"},
        ReadErrorCase{"Checksum", "a.s", "S1060000010203F4\r\n", -5,
                      "Error in line 1: Checksum error! Checksum in file: 0xF4, checksum calculated 0xF3"},
        ReadErrorCase{"Overlap", "a.s19", "S1060000010203F3\r\nS1060002010203F1\r\n", -5,
                      "Error in line 2: Areas overlap"},
        ReadErrorCase{"CountShorterThanAddress", "a.s19", "S1020000FD\r\n", -5,
                      "Error in line 1: Record count 0x02 too small for the address of an S1 record"},
        ReadErrorCase{"CountZero", "a.s19", "S300FF\r\n", -5,
                      "Error in line 1: Record count 0x00 too small for the address of an S3 record"},
        ReadErrorCase{"BeyondTopOfAddressSpace", "a.s37", "S307FFFFFFFF0102F9\r\n", -5,
                      "Error in line 1: Data beyond address 0xFFFFFFFF"},
        ReadErrorCase{"ChecksumOfIgnoredRecord", "a.s19", "S00600004844521C\r\n", -5,
                      "Error in line 1: Checksum error! Checksum in file: 0x1C, checksum calculated 0x1B"}),
    [](const auto& info) { return std::string(info.param.sName); });

// The message shows the extension as a pattern ("*.txt"), or "*" alone when the name has none. The
// .c type is refused because it is only written, never read.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, DataFileReadError,
    ::testing::Values(ReadErrorCase{"UnknownExtension", "a.txt", ":00000001FF\r\n", DATAFILE_ERR_UNSUPPORTED,
                                    "Unsupported file type (*.txt)"},
                      ReadErrorCase{"NoExtension", "noext", ":00000001FF\r\n", DATAFILE_ERR_UNSUPPORTED,
                                    "Unsupported file type (*)"},
                      ReadErrorCase{"WriteOnlyType", "a.c", "", DATAFILE_ERR_UNSUPPORTED,
                                    "Unsupported file type (*.c)"}),
    [](const auto& info) { return std::string(info.param.sName); });

TEST_F(DataFile, HexRecordsAndAddressing) {
  // Extended linear and segment addresses, records after the end record, lower-case digits,
  // the 0xFF type as extended linear, LF CR line ends and a Ctrl-Z at the end.
  std::string s = ":0400000001020304F2\r\n"
                  ":00000001FF\r\n"
                  ":020000040800F2\n\r"
                  ":02001000aabb89\n"
                  ":020000021000EC\r\n"
                  ":01000000CC33\r\n"
                  ":020000FF2000DF\r\n"
                  ":04000005000000CD2A\r\n"
                  ":0100FF00DD23\r\n\x1A garbage after Ctrl-Z";
  // Trace: the end record does not stop reading. The 04 record sets base 0x08000000, so offset
  // 0x10 lands at 0x08000010. The 02 segment record 0x1000 gives base 0x10000 (0x1000 × 16). Type
  // FF acts as extended linear 0x2000, so offset 0xFF lands at 0x200000FF. The 05 start-address
  // record adds no data, and nothing after the Ctrl-Z is parsed.
  ASSERT_EQ(Load("DATA.HEX", s), 0) << Log.Errors();
  EXPECT_EQ(ToMap(Img.get()), (ImageMap{{0, Bytes{1, 2, 3, 4}},
                                        {0x10000, Bytes{0xCC}},
                                        {0x08000010, Bytes{0xAA, 0xBB}},
                                        {0x200000FF, Bytes{0xDD}}}));
}

TEST_F(DataFile, McsIsIntelHex) {
  // The .mcs extension goes to the Intel Hex reader. Type lookup ignores the case of the
  // extension, and the type is also writable.
  ASSERT_EQ(Load("prom.mcs", ":020000040800F2\r\n:0400000001020304F2\r\n:00000001FF\r\n"), 0) << Log.Errors();
  EXPECT_EQ(ToMap(Img.get()), (ImageMap{{0x08000000, Bytes{1, 2, 3, 4}}}));
  EXPECT_EQ(DATAFILE_GetType("x.MCS"), DATAFILE_TYPE_HEX);
  EXPECT_TRUE(DATAFILE_CanWrite(DATAFILE_GetType("x.mcs")));
}

TEST_F(DataFile, SrecRecordsAndLayout) {
  // S0 header, S5 count, S7 end with 32-bit address, records sharing a line, blanks between
  // S and type, lower-case digits.
  std::string s = "S00F000068656C6C6F202020202000003C\r\n"
                  "S1060000010203F3S2070800000a0b0ccf\n"
                  "S  307080010001122AD\n"
                  "S5030002FA\r\n"
                  "S70508000000F2\r\n";
  // The S2 record's 24-bit address gives 0x080000, and the S3 record written as "S  3" gives
  // 0x08001000. S0, S5 and S7 add no data.
  ASSERT_EQ(Load("a.S19", s), 0) << Log.Errors();
  EXPECT_EQ(ToMap(Img.get()),
            (ImageMap{{0, Bytes{1, 2, 3}}, {0x080000, Bytes{0x0A, 0x0B, 0x0C}}, {0x08001000, Bytes{0x11, 0x22}}}));
}

// A record file read without error but without any end record may have been cut short: it is read,
// warned about, and the image carries the flaw that keeps it off the chip. An end record anywhere
// (records behind it are still read) is enough.
struct EndRecordCase {
  // Names the generated instance.
  const char* sName;
  // File name; its extension selects the reader.
  const char* sFile;
  std::string Content;
  int LastLine; // line named by the warning; 0: complete file, no warning and no flaw
};

class DataFileEndRecord : public DataFile, public ::testing::WithParamInterface<EndRecordCase> {};

TEST_P(DataFileEndRecord, MissingEndRecordFlawsTheImage) {
  const EndRecordCase& c = GetParam();
  // A file without an end record is still read with result 0; the missing end shows up only as a
  // warning and a flaw on the image.
  ASSERT_EQ(Load(c.sFile, c.Content), 0) << Log.Errors();
  EXPECT_EQ(Log.Errors(), "");
  EXPECT_FALSE(ToMap(Img.get()).empty()); // the data read is there either way
  // The flaw text contains the full temporary path, hence the roomy buffer.
  char acFlaw[700];
  std::string Warnings;
  for (const Msg& m : Log.aMsg) {
    // Only level-1 messages are collected here; the missing end record is reported at that level.
    if (m.Level == 1) Warnings += m.Text;
  }
  if (c.LastLine == 0) {
    EXPECT_EQ(DATAIMAGE_GetFlaw(Img.get(), acFlaw, sizeof(acFlaw)), 0) << acFlaw;
    EXPECT_EQ(Warnings, "");
  } else {
    // The text is built without its first letter, because the flaw starts with "d" and the warning
    // with "D" while the rest is identical.
    std::string Text = "ata file [" + Path(c.sFile) +
                       "] has no end record (last line read: " + std::to_string(c.LastLine) +
                       "), it may have been cut short";
    // GetFlaw returns 1 when the image carries a flaw, and copies its text into the buffer.
    ASSERT_EQ(DATAIMAGE_GetFlaw(Img.get(), acFlaw, sizeof(acFlaw)), 1);
    EXPECT_EQ(std::string(acFlaw), "d" + Text);
    EXPECT_EQ(Warnings, "D" + Text);
  }
}

// LastLine counts blank lines between records but not trailing ones (the HexCutBeforeBlankLines
// case ends at 4, not 6). A Ctrl-Z stops reading, so an end record behind it is never seen.
// Neither the hex 05 start-address record nor the S5 count counts as an end; each of S7, S8 and S9
// does.
INSTANTIATE_TEST_SUITE_P(
    Formats, DataFileEndRecord,
    ::testing::Values(
        EndRecordCase{"HexWithEnd", "a.hex", ":0400000001020304F2\r\n:00000001FF\r\n", 0},
        EndRecordCase{"HexEndThenMoreRecords", "a.hex", ":00000001FF\r\n:0400000001020304F2\r\n", 0},
        EndRecordCase{"HexEndWithoutLineEnd", "a.hex", ":0400000001020304F2\r\n:00000001FF", 0},
        EndRecordCase{"HexCutAfterARecord", "a.hex", ":020000040800F2\r\n:0400000001020304F2\r\n", 2},
        EndRecordCase{"HexCutWithoutLineEnd", "a.hex", ":020000040800F2\n:0400000001020304F2", 2},
        EndRecordCase{"HexCutBeforeBlankLines", "a.hex", ":0400000001020304F2\n\n\n:0400040001020304EE\n\n\n",
                      4},
        EndRecordCase{"HexCutBeforeCtrlZ", "a.hex", ":0400000001020304F2\r\n\x1A:00000001FF\r\n", 1},
        EndRecordCase{"HexStartAddressIsNoEnd", "a.hex", ":0400000001020304F2\n:0400000508000041AE\n", 2},
        EndRecordCase{"SrecWithS9", "a.s19", "S1060000010203F3\r\nS9030000FC\r\n", 0},
        EndRecordCase{"SrecWithS8", "a.s28", "S2070800000A0B0CCF\r\nS804000000FB\r\n", 0},
        EndRecordCase{"SrecWithS7", "a.s37", "S307080010001122AD\r\nS70508000000F2\r\n", 0},
        EndRecordCase{"SrecCutAfterData", "a.mot", "S00600004844521B\r\nS1060000010203F3\r\n", 2},
        EndRecordCase{"SrecCountIsNoEnd", "a.srec", "S1060000010203F3\r\nS5030001FB\r\n", 2}),
    [](const auto& info) { return std::string(info.param.sName); });

// A merge hands the source's flaw to a destination without one; a flaw of the destination stays.
TEST_F(DataFile, MergeHandsTheFlawOn) {
  // Whole starts without a flaw. cut.hex lacks an end record, so the merge has to carry its flaw
  // over.
  ImagePtr Whole(FromMap({{0x100, Bytes{1, 2}}}));
  ASSERT_EQ(Load("cut.hex", ":0400000001020304F2\n"), 0);
  ASSERT_EQ(DATAIMAGE_Merge(Whole.get(), Img.get()), 0);
  char ac[700];
  ASSERT_EQ(DATAIMAGE_GetFlaw(Whole.get(), ac, sizeof(ac)), 1);
  // The flaw keeps naming the file it came from.
  EXPECT_NE(std::string(ac).find(Path("cut.hex")), std::string::npos) << ac;
  // Relocating and deleting keep it; a second flawed file does not replace the first one's text.
  EXPECT_EQ(DATAIMAGE_Relocate(Whole.get(), 0x1000), 0);
  // Deleting every byte still leaves the flaw in place.
  EXPECT_EQ(DATAIMAGE_DeleteRange(Whole.get(), 0, 0xFFFFFFFF), 0);
  // A second flawed file; the check after its merge shows the first flaw's text survives.
  ASSERT_EQ(Load("other.hex", ":0400200001020304D2\n"), 0);
  // Made now, used for the last merge as a destination that has never been flawed.
  ImagePtr Empty(DATAIMAGE_Create());
  ASSERT_EQ(DATAIMAGE_Merge(Whole.get(), Img.get()), 0);
  ASSERT_EQ(DATAIMAGE_GetFlaw(Whole.get(), ac, sizeof(ac)), 1);
  EXPECT_NE(std::string(ac).find(Path("cut.hex")), std::string::npos) << ac;
  // A whole source leaves a whole destination whole.
  ASSERT_EQ(Load("whole.hex", ":0400300001020304C2\n:00000001FF\n"), 0);
  // A complete source gives no flaw to a destination that had none.
  ASSERT_EQ(DATAIMAGE_Merge(Empty.get(), Img.get()), 0);
  // A null buffer of size 0 only asks whether there is a flaw.
  EXPECT_EQ(DATAIMAGE_GetFlaw(Empty.get(), nullptr, 0), 0);
}

// Paths that are not regular files are refused at once with their own text, by every reader. A
// pipe without a writer would block the open for ever: the alarm ends the test instead.
TEST_F(DataFile, NotARegularFileIsRefusedAtOnce) {
  // Why starts with "]" so it follows the bracketed path. The ELF reader's text ends the bracket
  // with "]." instead, so it takes Why without that first character.
  const std::string Why = "]\nThe path is not a regular file (a directory, device or pipe)!";
  struct {
    std::string Path;
    bool Pipe;
    std::string Error;
  } aCase[] = {
      {Path("pipe.hex"), true, "Could not open file [" + Path("pipe.hex") + Why},
      {Path("pipe.mot"), true, "Could not open file [" + Path("pipe.mot") + Why},
      {Path("pipe.bin"), true, "Could not open file [" + Path("pipe.bin") + Why},
      {Path("pipe.elf"), true, "Failed to read ELF file [" + Path("pipe.elf") + "]." + Why.substr(1)},
      {Path("dir.s19"), false, "Could not open file [" + Path("dir.s19") + Why},
  };
  // If an open blocks on a pipe, SIGALRM's default action ends the process after 30 s instead of
  // the test hanging.
  alarm(30);
  for (const auto& c : aCase) {
    // Every path is new in the temporary directory, so each mkfifo or mkdir must succeed.
    ASSERT_EQ(c.Pipe ? mkfifo(c.Path.c_str(), 0600) : mkdir(c.Path.c_str(), 0700), 0);
    EXPECT_EQ(LoadPath(c.Path), -1) << c.Path;
    EXPECT_EQ(Log.Errors(), c.Error);
  }
  // Cancels the pending alarm once every case has returned.
  alarm(0);
}

TEST_F(DataFile, OpenErrors) {
  EXPECT_EQ(LoadPath(Path("missing.hex")), -1);
  // A missing file and a missing directory give different texts.
  EXPECT_EQ(Log.Errors(), "Could not open file [" + Path("missing.hex") + "]\nFile not found!");
  EXPECT_EQ(LoadPath(Path("nodir/missing.s19")), -1);
  EXPECT_EQ(Log.Errors(), "Could not open file [" + Path("nodir/missing.s19") + "]\nPath not found!");
  EXPECT_EQ(LoadPath(Path("nodir/x.bin")), -1);
  EXPECT_EQ(Log.Errors(), "Could not open file [" + Path("nodir/x.bin") + "]\nPath not found!");
  // A single name of 300 characters, too long for one path component.
  std::string sLong = Path(std::string(300, 'n') + ".hex");
  EXPECT_EQ(LoadPath(sLong), -1);
  EXPECT_EQ(Log.Errors(), "Could not open file [" + sLong + "]\nThe filename syntax is incorrect!");
  EXPECT_EQ(LoadPath(Dir + "/.hex"), -1);  // a directory named like a data file
  WriteFile(Path("secret.hex"), ":00000001FF\r\n");
  // The file is readable by its owner only, while the directory stays open to others.
  chmod(Path("secret.hex").c_str(), 0600);
  chmod(Dir.c_str(), 0755);
  // The read runs inside AsOrdinaryUser, and its error text is handed back out for checking.
  std::string s = AsOrdinaryUser([&] {
    LoadPath(Path("secret.hex"));
    return Log.Errors();
  });
  EXPECT_EQ(s, "Could not open file [" + Path("secret.hex") + "]\nAccess is denied!");
}

TEST_F(DataFile, BinaryReadAtStartAddress) {
  Bytes b(100000);
  // The byte value depends on the offset, so a shifted or reordered load would not compare equal.
  for (size_t i = 0; i < b.size(); i++) b[i] = (uint8_t)(i * 13);
  WriteFile(Path("x.bin"), b);
  ASSERT_EQ(LoadPath(Path("x.bin"), 0x08000000), 0);
  EXPECT_EQ(ToMap(Img.get()), (ImageMap{{0x08000000, b}}));
  // 0x08000000 + 100000 − 1 = 0x08000000 + 0x1869F.
  EXPECT_EQ(DATAIMAGE_GetEndAddr(Img.get()), 0x0801869Fu);
  EXPECT_FALSE(DATAIMAGE_IsModified(Img.get()));
  // Only 0x10000 bytes remain above 0xFFFF0000, fewer than 100000, so the read fails and the image
  // is left with no ranges.
  EXPECT_EQ(LoadPath(Path("x.bin"), 0xFFFF0000), -1);
  EXPECT_EQ(Log.Errors(), "Could not read file. File does not fit into the address space at 0xFFFF0000.");
  EXPECT_EQ(DATAIMAGE_GetNumRanges(Img.get()), 0u);
}

TEST_F(DataFile, BinaryWriteFillsGapsAndStopsAtLastData) {
  ImagePtr img(FromMap({{0x1100, Bytes(0x100, 0x11)}, {0x1800, Bytes(0x100, 0x22)}, {0x3000, Bytes(4, 0x33)}}));
  // Output starts at First (0x1000) and ends at the last data byte, 0x18FF, not at Last. Gaps are
  // 0xFF: 0x100 bytes before 0x1100 and 0x600 between 0x1200 and 0x17FF. The data at 0x3000 lies
  // beyond Last.
  ASSERT_EQ(Save("y.raw", img.get(), 0x1000, 0x1FFF), 0) << Log.Errors();
  std::string s = ReadFile(Path("y.raw"));
  std::string expect = std::string(0x100, '\xFF') + std::string(0x100, '\x11') + std::string(0x600, '\xFF') +
                       std::string(0x100, '\x22');
  EXPECT_EQ(s, expect);
  // A one-byte range gives a one-byte file.
  ASSERT_EQ(Save("z.bin", img.get(), 0x1180, 0x1180), 0);
  EXPECT_EQ(ReadFile(Path("z.bin")), "\x11");
  ASSERT_EQ(Save("all.bin", img.get(), 0, 0xFFFFFFFF), 0);
  // The output runs from First = 0 to the last data byte 0x3003, which is 0x3004 bytes.
  EXPECT_EQ(ReadFile(Path("all.bin")).size(), 0x3004u);
}

TEST_F(DataFile, CSourceGolden) {
  ImagePtr img(FromMap({{0x100, Bytes{1, 2, 3}}}));
  ASSERT_EQ(Save("x.c", img.get(), 0x100, 0x102), 0);
  std::string box = "*" + std::string(71, ' ') + "*\r\n";
  // Lines end in CR LF. The box is 73 characters wide: the first line is "/" plus 72 stars, and
  // each side line is "*", 71 blanks and "*".
  std::string head = "/" + std::string(72, '*') + "\r\n" + box +
                     "*               Generated C-File                                        *\r\n" + box + box +
                     std::string(73, '*') + "\r\n" +
                     "\r\nPlease note:\r\n\r\n"
                     "KORVEN Microcontroller has provided the feature of being able to save a file\r\n"
                     "in ANSI \"C\" format as convenience feature.\r\n"
                     "You may use this feature at your own risc, KORVEN assumes no liability\r\n"
                     "in any form.\r\n\r\n";
  // The array is named "_ac" plus the file's stem ("x"), and its size is given in hex.
  EXPECT_EQ(ReadFile(Path("x.c")), head + "Memory image: 0x0100 - 0x0102\r\n*/\r\n\r\n"
                                          "static const unsigned char _acx[0x3] = {\r\n"
                                          "  0x01, 0x02, 0x03\r\n"
                                          "};\r\n\r\n/*** end of file ***/\r\n");
  // 17 bytes with a gap: a full line with its trailing comma, 0xFF where no data is.
  ImagePtr two(FromMap({{0x10, Bytes(15, 0xAB)}, {0x20, Bytes{0xCD}}}));
  // A patch over data shows up in the output in place of the data byte.
  DATAIMAGE_SetPatch8(two.get(), 0x11, 0x00);
  ASSERT_EQ(Save("y.C", two.get(), 0x10, 0x20), 0);
  std::string s = ReadFile(Path("y.C"));
  std::string body = s.substr(s.find("= {\r\n") + 5);
  // Sixteen values to a line; a full line keeps its trailing comma. 0x1F has no data and is
  // written as 0xFF.
  EXPECT_EQ(body, "  0xAB, 0x00, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xFF,\r\n"
                  "  0xCD\r\n};\r\n\r\n/*** end of file ***/\r\n");
  EXPECT_NE(s.find("Memory image: 0x0010 - 0x0020\r\n"), std::string::npos);
  // The name comes from "y.C", and 0x10..0x20 is 0x11 bytes.
  EXPECT_NE(s.find("_acy[0x11]"), std::string::npos);
}

struct GoldenCase {
  const char* sName;
  const char* sFile;
  ImageMap Image;
  std::string Expect;
};
class DataFileGolden : public DataFile, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(DataFileGolden, Writer) {
  const GoldenCase& c = GetParam();
  ImagePtr img(FromMap(c.Image));
  ASSERT_EQ(Save(c.sFile, img.get()), 0) << Log.Errors();
  EXPECT_EQ(ReadFile(Path(c.sFile)), c.Expect);
}

// Values wrap past 0xFF because of the uint8_t cast.
static Bytes Seq(uint32_t n, uint8_t first = 0) {
  Bytes b(n);
  for (uint32_t i = 0; i < n; i++) b[i] = (uint8_t)(first + i);
  return b;
}

// Hex records hold 32 bytes (0x20). An 04 record appears only when the data lies above the first
// 64 KiB, and a record is split at each 64 KiB boundary: 0xFFFC..0xFFFF, then base 0x0001, then
// 0x10000..0x10003. The S record type follows the highest address: 0x0FFF0 + 31 = 0x1000F needs 24
// bits, so S2. S3 data still ends with S9 here. An empty image gives only the end record.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataFileGolden,
    ::testing::Values(
        GoldenCase{"HexTwoRecordsNoExtended", "a.hex", {{0x1000, Seq(64)}},
                   ":20100000000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FE0\r\n"
                   ":20102000202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3FC0\r\n"
                   ":00000001FF\r\n"},
        GoldenCase{"HexExtendedLinear", "a.hex", {{0x08000000, Bytes{1, 2, 3, 4}}},
                   ":020000040800F2\r\n:0400000001020304F2\r\n:00000001FF\r\n"},
        GoldenCase{"HexRecordNeverCrossesWindow", "a.hex", {{0xFFFC, Seq(8, 0x10)}},
                   ":04FFFC0010111213BB\r\n:020000040001F9\r\n:0400000014151617A6\r\n:00000001FF\r\n"},
        GoldenCase{"HexTopOfAddressSpace", "a.hex", {{0xFFFFFFFF, Bytes{0x5A}}},
                   ":02000004FFFFFC\r\n:01FFFF005AA7\r\n:00000001FF\r\n"},
        GoldenCase{"HexEmpty", "a.hex", {}, ":00000001FF\r\n"},
        GoldenCase{"SrecS1", "a.s19", {{0, Bytes{1, 2, 3}}}, "S1060000010203F3\r\nS9030000FC\r\n"},
        GoldenCase{"SrecS2ByLastAddress", "a.mot", {{0x0FFF0, Seq(32)}},
                   "S22400FFF0000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FFC\r\n"
                   "S9030000FC\r\n"},
        GoldenCase{"SrecS3AndS9", "a.s37", {{0x01000000, Bytes{0xAA}}, {0xFFFFFFFE, Bytes{1, 2}}},
                   "S30601000000AA4E\r\nS307FFFFFFFE0102FA\r\nS9030000FC\r\n"},
        GoldenCase{"SrecEmpty", "a.srec", {}, "S9030000FC\r\n"}),
    [](const auto& info) { return std::string(info.param.sName); });

TEST_F(DataFile, WritersFoldPatches) {
  ImagePtr img(FromMap({{0, Bytes{1, 2, 3}}}));
  // The patch at 1 overrides data; the one at 3 extends past it.
  DATAIMAGE_SetPatch8(img.get(), 1, 0x20);
  DATAIMAGE_SetPatch8(img.get(), 3, 0x40);
  ASSERT_EQ(Save("p.s19", img.get()), 0);
  // The four bytes are 01 20 03 40, and 07+01+20+03+40 = 0x6B gives checksum 0x94.
  EXPECT_EQ(ReadFile(Path("p.s19")), "S10700000120034094\r\nS9030000FC\r\n");
  // A successful save clears the modified flag, patches included.
  EXPECT_FALSE(DATAIMAGE_IsModified(img.get()));
}

TEST_F(DataFile, UnsupportedWrite) {
  ImagePtr img(FromMap({{0, Bytes{1}}}));
  EXPECT_EQ(Save("a.elf", img.get()), DATAFILE_ERR_UNSUPPORTED);
  EXPECT_EQ(Log.Errors(), "Unsupported file type (*.elf)");
  // A refused type creates no file.
  EXPECT_FALSE(std::filesystem::exists(Path("a.elf")));
}

// One suite for every reader and writer pair, through the dispatch.
struct RoundTripCase {
  const char* sExt;
  // The binary reader reports one range from the first to the last byte, gaps included.
  bool FillsGaps; // binary: one range from the first to the last byte
};
class DataFileRoundTrip : public DataFile, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(DataFileRoundTrip, ImagesComeBackAsWritten) {
  const RoundTripCase& c = GetParam();
  // Cases: one byte; two ranges; ranges around 64 KiB and far above; and 256 bytes ending at
  // 0xFFFFFFFF.
  std::vector<ImageMap> images = {
      {{0x1000, Seq(1)}},
      {{0, Seq(200)}, {0x300, Seq(33, 7)}},
      {{0xFFF0, Seq(64)}, {0x0FFFFFF0, Seq(40)}},
      {{0xFFFFFF00, Seq(256)}},
  };
  ImageMap many;
  // 300 ranges 100 bytes apart with lengths 1..50, so no two ever touch or merge.
  for (uint32_t i = 0; i < 300; i++) many[0x20000000 + i * 100] = Seq(1 + i % 50, (uint8_t)i);
  images.push_back(many);
  for (size_t i = 0; i < images.size(); i++) {
    ImagePtr img(FromMap(images[i]));
    std::string sName = "rt" + std::to_string(i) + c.sExt;
    uint32_t first = DATAIMAGE_GetStartAddr(img.get()), last = DATAIMAGE_GetEndAddr(img.get());
    // Only the image spanning from 0xFFF0 to above 0x0FFFFFF0 is skipped; the 300-range image
    // spans under 30000 bytes.
    if (c.FillsGaps && last - first > 0x100000) continue; // the gaps would be written out
    ASSERT_EQ(Save(sName, img.get(), first, last), 0) << Log.Errors();
    // Reading back at first puts binary data where it was written.
    ASSERT_EQ(LoadPath(Path(sName), first), 0) << Log.Errors();
    ImageMap expect = images[i];
    if (c.FillsGaps) {
      Bytes all(last - first + 1);
      // Fill value 0xFF matches what the binary writer puts in gaps.
      DATAIMAGE_Read(img.get(), first, (uint32_t)all.size(), all.data(), 0xFF);
      expect = {{first, all}};
    }
    ASSERT_EQ(ToMap(Img.get()), expect) << sName;
  }
}

// The instance name is the extension without its dot.
INSTANTIATE_TEST_SUITE_P(Formats, DataFileRoundTrip,
                         ::testing::Values(RoundTripCase{".hex", false}, RoundTripCase{".mcs", false},
                                           RoundTripCase{".mot", false}, RoundTripCase{".srec", false},
                                           RoundTripCase{".s19", false}, RoundTripCase{".s28", false},
                                           RoundTripCase{".s37", false}, RoundTripCase{".s", false},
                                           RoundTripCase{".bin", true}, RoundTripCase{".raw", true}),
                         [](const auto& info) { return std::string(info.param.sExt + 1); });

/*********************************************************************
 * Saving: error texts, and a failed save keeps the old file
 */
TEST_F(DataFile, SaveErrorsKeepTheOldFile) {
  ImagePtr img(FromMap({{0, Seq(16)}}));
  // The patch marks the image modified, so each failure below can show the flag is still set.
  DATAIMAGE_SetPatch8(img.get(), 0, 0x77);
  MsgLog log;
  // An empty file name is rejected before any file is touched.
  EXPECT_EQ(HEX_Write(img.get(), "", MsgLog::Func, &log), -1);
  EXPECT_EQ(log.Errors(), "Could not write file. Invalid filename.");
  EXPECT_TRUE(DATAIMAGE_IsModified(img.get())); // still to be saved

  EXPECT_EQ(Save("nodir/a.hex", img.get()), -1);
  EXPECT_EQ(Log.Errors(), "Could not write file.\n" + Path("nodir/a.hex"));

  WriteFile(Path("old.hex"), "old contents");
  chmod(Path("old.hex").c_str(), 0444);
  // The directory is open to others, yet the read-only file is still not replaced.
  chmod(Dir.c_str(), 0777);
  std::string s = AsOrdinaryUser([&] {
    MsgLog l;
    SREC_Write(img.get(), Path("old.hex").c_str(), MsgLog::Func, &l);
    return l.Errors();
  });
  EXPECT_EQ(s, "Could not write file. File has read only attribute.\n" + Path("old.hex"));
  // Mode 0755 lets only the owner create files inside.
  mkdir(Path("locked").c_str(), 0755);
  s = AsOrdinaryUser([&] {
    MsgLog l;
    HEX_Write(img.get(), Path("locked/new.hex").c_str(), MsgLog::Func, &l);
    return l.Errors();
  });
  EXPECT_EQ(s, "Could not write file. Access denied.\n" + Path("locked/new.hex"));
  // None of the failed saves changed the existing file.
  EXPECT_EQ(ReadFile(Path("old.hex")), "old contents");
}

TEST_F(DataFile, ShortWriteKeepsTheOldFile) {
  // A file size limit stands in for a full disk: the writer reports the short write and the
  // old file stays, with no temporary file left behind.
  WriteFile(Path("big.s37"), "old contents");
  ImagePtr img(FromMap({{0x08000000, Bytes(1 << 20, 0x5A)}}));
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  // SIGXFSZ is ignored so that passing the limit makes the write fail instead of ending the
  // process. The limit and the handler are both put back right after the save.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  // 100000 bytes is far below the S37 text of a 1 MiB image.
  lim.rlim_cur = 100000;
  setrlimit(RLIMIT_FSIZE, &lim);
  int r = Save("big.s37", img.get());
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(Log.Errors(), "Error writing file.");
  EXPECT_EQ(ReadFile(Path("big.s37")), "old contents");
  EXPECT_TRUE(DATAIMAGE_IsModified(img.get()));
  int numFiles = 0;
  for (auto& e : std::filesystem::directory_iterator(Dir)) numFiles += e.is_regular_file();
  // Only big.s37 remains.
  EXPECT_EQ(numFiles, 1);
}

// The file dialogs match names by the patterns of their filters: each extension the readers take
// is matched by its own format's group (and by "Data files" where it belongs there), each the
// writers take by one entry of the save filter, and a name that merely ends like one is not.
TEST(DataFileFilters, MatchExactlyTheExtensionsOfTheirFormat) {
  // "Name (p1 p2);;Name (p3)" as the names of the entries whose patterns match sFile.
  auto Matching = [](const std::string& Filter, const std::string& File) {
    std::set<std::string> Names;
    // Splits the filter at ";;"; for the last entry End is the filter's size, so Pos = End + 2
    // ends the loop.
    for (size_t Pos = 0; Pos < Filter.size();) {
      size_t End = Filter.find(";;", Pos);
      if (End == std::string::npos) End = Filter.size();
      const std::string Entry = Filter.substr(Pos, End - Pos);
      // rfind takes the last " (", so a name may itself hold parentheses. The substring drops " ("
      // and the closing ")".
      const size_t Open = Entry.rfind(" (");
      std::istringstream Patterns(Entry.substr(Open + 2, Entry.size() - Open - 3));
      for (std::string p; Patterns >> p;) {
        // fnmatch with flags 0 is case-sensitive, and matches the whole name against each
        // blank-separated pattern.
        if (fnmatch(p.c_str(), File.c_str(), 0) == 0) Names.insert(Entry.substr(0, Open));
      }
      Pos = End + 2;
    }
    return Names;
  };
  using Names = std::set<std::string>;
  const std::string Open = DATAFILE_GetFilter(DATAFILE_FILTER_WINDOW_OPEN);
  const std::string Save = DATAFILE_GetFilter(DATAFILE_FILTER_SAVE);
  struct Case {
    const char* sFile;
    Names OpenedAs;
    Names SavedAs;
  } aCase[] = {
      {"fw.mot", {"Data files", "Motorola S files"}, {"Motorola S file"}},
      {"fw.s19", {"Data files", "Motorola S files"}, {"Motorola S file"}},
      {"fw.s37", {"Data files", "Motorola S files"}, {"Motorola S file"}},
      {"fw.s", {"Data files", "Motorola S files"}, {"Motorola S file"}},
      {"fw.hex", {"Data files", "Intel Hex files"}, {"Intel Hex file"}},
      {"fw.mcs", {"Intel Hex files"}, {"Intel MCS-86 Hex file"}},
      {"fw.bin", {"Data files", "Binary files"}, {"Binary file"}},
      {"fw.raw", {"Data files", "Binary files"}, {"Binary file"}},
      {"fw.elf", {"ELF files"}, {}},
      {"fw.c", {}, {"ANSI \"C\" file"}},
      {"fw.37", {}, {}},
      {"fw.draw", {}, {}},
  };
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.sFile);
    EXPECT_EQ(Matching(Open, c.sFile), c.OpenedAs);
    EXPECT_EQ(Matching(Save, c.sFile), c.SavedAs);
  }
  // The plain open filter is "All files" followed by the window's open filter.
  EXPECT_EQ(std::string(DATAFILE_GetFilter(DATAFILE_FILTER_OPEN)), "All files (*.*);;" + Open);
  // rfind with position 0 finds only a match at the start: the merge default is a prefix of the
  // open filter.
  EXPECT_EQ(Open.rfind(DATAFILE_GetFilter(DATAFILE_FILTER_MERGE_DEFAULT), 0), 0u);
}
