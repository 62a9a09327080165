// The item map's records, row order, merge rule and the file "ServerItems.dat".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ItemMapTestFolder.h"
#include "Logic/ItemMap.h"

using namespace VantrelDemo;
using ItemMapTest::ReadBytes;
using ItemMapTest::TBytes;
using ItemMapTest::TTempFolder;
using ItemMapTest::WriteBytes;

namespace {

// Checks the item map's ten-byte record, its row order, loading and saving, and what a failed load
// or save leaves behind. Hand-written records are joined into file images; a test loads one,
// compares the rows as display texts, saves, and compares the bytes on disk. Failed loads share a
// fixture that starts with a good file and an unrelated item in memory, makes the load fail, and
// then runs one common check of the backup kept by the next save. Each test works in its own
// temporary folder, so a listing of that folder also reveals stray files.
std::vector<TServerItemRowTexts> AllTexts(const TItemMap& Map) {
  std::vector<TServerItemRowTexts> Texts;
  for (const TServerItem& Item : Map.Items()) Texts.push_back(ServerItemRowTexts(Item));
  return Texts;
}

// Parts are appended in the order given and may have any length, so the result is an exact file
// image, including an incomplete record at the end.
TBytes Join(const std::vector<TBytes>& Parts) {
  TBytes All;
  for (const TBytes& Part : Parts) All.insert(All.end(), Part.begin(), Part.end());
  return All;
}

// Records written by hand from the layout: Addr lo hi, Kind, Value lo hi, Min lo hi, Max lo hi,
// Writeable. Every 16-bit field has two different bytes, so a swapped byte order shows.
const TBytes HoldingRecord{0x02, 0x01, 2, 0x04, 0x03, 0x10, 0x01, 0x34, 0x12, 1};        // 258: 772 in 272..4660
// Max is 0xFE03 here and 0x4030 in the duplicate below, which is how a test tells which of the two
// a lookup returned.
const TBytes CoilRecord{0x01, 0x0A, 0, 0x01, 0x00, 0x01, 0x02, 0x03, 0xFE, 1};           // 2561 on
// The value 0x0100 has a zero low byte, so it reads as "On" only if the whole word is tested.
// Writeable is 1, yet the row is shown as Read-Only because of its kind.
const TBytes DiscreteRecord{0x03, 0x02, 1, 0x00, 0x01, 0x02, 0x01, 0x04, 0x03, 1};       // 515, value 256
const TBytes InputRecord{0x04, 0x03, 3, 0xCD, 0xAB, 0x02, 0x01, 0xDC, 0xFE, 0};          // 772: 43981 in 258..65244
const TBytes DuplicateCoilRecord{0x01, 0x0A, 0, 0x00, 0x01, 0x10, 0x20, 0x30, 0x40, 0};  // 2561 again, read-only
// Writeable is a byte, not a bool: 2 counts as writeable and has to survive a load and save as 2.
const TBytes WriteableTwoRecord{0x05, 0x01, 0, 0x01, 0x00, 0x0F, 0x0E, 0x0D, 0x0C, 2};   // coil 261
// A kind outside the four known ones is kept and saved, but its value, range and write access are
// not shown.
const TBytes KindSevenRecord{0x06, 0x05, 7, 0x08, 0x07, 0x0A, 0x09, 0x0C, 0x0B, 1};      // 1286

TEST(ServerItemRecord, FieldsLieLittleEndianWithoutGaps) {
  // The two bytes of each 16-bit field differ: 0x0102 must come out as 02 01, so swapped bytes or
  // shifted fields would change the array.
  const TServerItem Item = NewServerItem(0x0102, TItemKind::ikHoldingRegister, 0x0304, 0x0506, 0x0708, true);
  const TServerItemRecord Expected{0x02, 0x01, 0x02, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07, 0x01};
  EXPECT_EQ(WriteServerItem(Item), Expected);
  TServerItem Back;
  ReadServerItem(Back, Expected);
  EXPECT_EQ(Back, Item);
  // Index 9 is the last byte of the record, Writeable, and false is stored as 0.
  EXPECT_EQ(WriteServerItem(NewServerItem(7, TItemKind::ikInputRegister, 1, 0, 65535, false))[9], 0);
}

TEST(ItemMapFile, LoadKeepsEveryRecordAsItIsAndSaveWritesItBackInRowOrder) {
  TTempFolder Folder;
  const std::string Name = ServerItemsFileName(Folder.Path());
  // Seven whole records, 70 bytes, are followed by 5 bytes of an incomplete one. The load drops
  // that tail without failing, and the later save writes only the 70 bytes.
  WriteBytes(Name, Join({HoldingRecord,
                         CoilRecord,
                         DiscreteRecord,
                         InputRecord,
                         DuplicateCoilRecord,
                         WriteableTwoRecord,
                         KindSevenRecord,
                         {0xEE, 0xEE, 0xEE, 0xEE, 0xEE}}));
  TItemMap Map;
  ASSERT_NO_THROW(Map.LoadServerItems(Name));

  // Rows sort by kind number (0, 1, 2, 3, 7) and then by address, so 261 comes before 2561. The
  // two entries for 2561 keep the order they had in the file.
  const std::vector<TServerItemRowTexts> Expected{
      {"261", "Coil", "On", "N/A", "N/A", "Read/Write"},
      {"2561", "Coil", "On", "N/A", "N/A", "Read/Write"},
      {"2561", "Coil", "On", "N/A", "N/A", "Read-Only"},
      {"515", "Discrete Input", "On", "N/A", "N/A", "Read-Only"},
      {"258", "Holding Register", "772", "272", "4660", "Read/Write"},
      {"772", "Input Register", "43981", "258", "65244", "Read-Only"},
      {"1286", "Unknown (7)", "N/A", "N/A", "N/A", "Read-Only"},
  };
  EXPECT_EQ(AllTexts(Map), Expected);
  // The raw byte is kept and not reduced to 1; otherwise the save below could not reproduce the
  // record.
  EXPECT_EQ(Map.Item(0).Writeable, 2);
  EXPECT_EQ(Map.Item(3).Value, 256);

  // The first duplicate in row order is the one served; an unknown kind is never found.
  EXPECT_EQ(Map.FindRow(2561, TItemKind::ikCoil), 1);
  EXPECT_EQ(Map.FindServerItem(2561, TItemKind::ikCoil)->MaxValue, 0xFE03);
  EXPECT_EQ(Map.FindRow(1286, static_cast<TItemKind>(7)), -1);
  // Address 258 exists only as a holding register, so a lookup has to match kind as well as
  // address.
  EXPECT_EQ(Map.FindRow(258, TItemKind::ikInputRegister), -1);
  EXPECT_EQ(Map.FindRow(772, TItemKind::ikInputRegister), 5);

  ASSERT_NO_THROW(Map.SaveServerItems(Name));
  EXPECT_EQ(ReadBytes(Name), Join({WriteableTwoRecord, CoilRecord, DuplicateCoilRecord, DiscreteRecord, HoldingRecord,
                                   InputRecord, KindSevenRecord}));
  // After a good load the save makes no backup, and no temporary file stays in the folder.
  EXPECT_EQ(Folder.Entries(), std::vector<std::string>{"ServerItems.dat"});
}

TEST(ItemMapFile, MissingFileIsAnEmptyMapAndEmptyMapIsAnEmptyFile) {
  TTempFolder Folder;
  const std::string Name = ServerItemsFileName(Folder.Path());
  TItemMap Map;
  // This item gives the load something to clear; without it a count of 0 would prove nothing.
  Map.Add(NewServerItem(1, TItemKind::ikCoil, 1, 0, 65535, true));
  ASSERT_NO_THROW(Map.LoadServerItems(Name));
  EXPECT_EQ(Map.Count(), 0);
  EXPECT_FALSE(Map.BackupPending());
  // Loading a missing file must not create it.
  EXPECT_TRUE(Folder.Entries().empty());

  Map.SaveServerItems(Name);
  // ReadBytes throws if the file cannot be opened, so this also proves that saving an empty map
  // creates the file.
  EXPECT_TRUE(ReadBytes(Name).empty());
}

TEST(ItemMap, RowsFollowKindThenAddressAndTheMergeRuleOfThePage) {
  TItemMap Map;
  // Items go in out of order, address 10 before 2 and the holding register before the discrete
  // input, so the sorted result cannot come from insertion order.
  Map.Add(NewServerItem(10, TItemKind::ikCoil, 0, 0, 65535, true));
  Map.Add(NewServerItem(2, TItemKind::ikCoil, 0, 0, 65535, true));
  Map.Add(NewServerItem(1, TItemKind::ikHoldingRegister, 0, 0, 65535, true));
  Map.Add(NewServerItem(7, TItemKind::ikDiscreteInput, 0, 0, 65535, true));
  std::vector<std::pair<Word, TItemKind>> Keys;
  for (const TServerItem& Item : Map.Items()) Keys.emplace_back(Item.Addr, Item.Kind);
  EXPECT_EQ(Keys, (std::vector<std::pair<Word, TItemKind>>{{2, TItemKind::ikCoil},
                                                           {10, TItemKind::ikCoil},
                                                           {7, TItemKind::ikDiscreteInput},
                                                           {1, TItemKind::ikHoldingRegister}}));

  // Coil 5 exists (writeable, on); adding coil 5 off and read-only replaces it.
  Map.AddOrMerge(NewServerItem(5, TItemKind::ikCoil, 1, 0, 65535, true));
  bool Merged = false;
  // The returned index is where the merged item ended up. It is needed because sorting, not the
  // order of adding, decides the row.
  const int Row = Map.AddOrMerge(NewServerItem(5, TItemKind::ikCoil, 0, 0, 65535, false), &Merged);
  EXPECT_TRUE(Merged);
  EXPECT_EQ(Map.Count(), 5);
  EXPECT_EQ(ServerItemRowTexts(Map.Item(Row)), (TServerItemRowTexts{"5", "Coil", "Off", "N/A", "N/A", "Read-Only"}));
  // Same address, other kind: a row of its own.
  Map.AddOrMerge(NewServerItem(5, TItemKind::ikHoldingRegister, 9, 0, 65535, true), &Merged);
  // Merged was still true from the previous call, so false here shows that the call writes the
  // flag in both cases.
  EXPECT_FALSE(Merged);
  EXPECT_EQ(Map.Count(), 6);

  // A new discrete input as the page makes it.
  const TServerItem Discrete = NewServerItem(0, TItemKind::ikDiscreteInput, 0, 0, 65535, true);
  // Writeable is stored as 1 although the row text says Read-Only: for a discrete input the text
  // follows the kind and not this byte.
  EXPECT_EQ(WriteServerItem(Discrete), (TServerItemRecord{0, 0, 1, 0, 0, 0, 0, 0xFF, 0xFF, 1}));
  EXPECT_EQ(ServerItemRowTexts(Discrete),
            (TServerItemRowTexts{"0", "Discrete Input", "Off", "N/A", "N/A", "Read-Only"}));
}

// Starts each test with a two-record file on disk and a different item in memory. A test makes the
// load fail, checks that the map is empty, and then calls the shared save check, which relies on
// that.
class ItemMapFailedLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteBytes(Name, Join({HoldingRecord, CoilRecord}));
    // Coil 99 is not in the file, so a failed load that left the old contents in place would show
    // as a count of 1.
    Map.Add(NewServerItem(99, TItemKind::ikCoil, 1, 0, 65535, true));
  }

  // After a failed load the map is whatever was read; the first save keeps the old file.
  void ExpectFirstSaveKeepsBackup() {
    EXPECT_TRUE(Map.BackupPending());
    Map.Add(NewServerItem(3, TItemKind::ikInputRegister, 0x0102, 0, 0xFFFF, true));
    ASSERT_NO_THROW(Map.SaveServerItems(Name));
    EXPECT_EQ(ReadBytes(Name + ".bak"), Join({HoldingRecord, CoilRecord}));
    // Exactly one record is expected, so the map must have been empty before the Add. The value
    // 0x0102 appears as 2, 1 and the maximum 0xFFFF as two 0xFF bytes.
    EXPECT_EQ(ReadBytes(Name), (TBytes{3, 0, 3, 2, 1, 0, 0, 0xFF, 0xFF, 1}));
    EXPECT_FALSE(Map.BackupPending());
    // Only the first save after the failed load keeps one.
    Map.Add(NewServerItem(4, TItemKind::ikInputRegister, 0, 0, 0, true));
    Map.SaveServerItems(Name);
    // A second backup would have replaced the original two records with the one-record file just
    // saved.
    EXPECT_EQ(ReadBytes(Name + ".bak"), Join({HoldingRecord, CoilRecord}));
    EXPECT_EQ(Folder.Entries(), (std::vector<std::string>{"ServerItems.dat", "ServerItems.dat.bak"}));
  }

  TTempFolder Folder;
  // Folder has to be declared before Name, because members are initialised in declaration order
  // and this one asks Folder for its path.
  const std::string Name = ServerItemsFileName(Folder.Path());
  TItemMap Map;
};

TEST_F(ItemMapFailedLoad, FileLockedByAWriter) {
  const int Writer = ::open(Name.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(Writer, 0);
  // A flock lock belongs to the open file description, so it conflicts with the load's own open
  // even inside one process. The load has to fail and not wait, since the holder is this same
  // thread.
  ASSERT_EQ(::flock(Writer, LOCK_EX), 0);
  try {
    Map.LoadServerItems(Name);
    ADD_FAILURE() << "the load did not fail";
  } catch (const std::exception& Error) {
    EXPECT_NE(std::string(Error.what()).find(Name), std::string::npos) << Error.what();
  }
  ::close(Writer);
  EXPECT_EQ(Map.Count(), 0);
  ExpectFirstSaveKeepsBackup();
}

TEST_F(ItemMapFailedLoad, FileWithoutReadPermission) {
  ASSERT_EQ(::chmod(Name.c_str(), 0200), 0);
  {
    // The scope covers the load alone. The checks after it read back a file whose mode is still
    // 0200, which relies on the restored capabilities.
    ItemMapTest::TPermissionsApply Unprivileged;
    EXPECT_THROW(Map.LoadServerItems(Name), std::system_error);
  }
  EXPECT_EQ(Map.Count(), 0);
  ExpectFirstSaveKeepsBackup();
  // The new file keeps the old one's permission bits.
  struct stat Info {};
  ASSERT_EQ(::stat(Name.c_str(), &Info), 0);
  // The mask 07777 removes the file type bits from st_mode and leaves the permission bits to
  // compare.
  EXPECT_EQ(Info.st_mode & 07777, 0200u);
}

TEST_F(ItemMapFailedLoad, SomethingElseThanAFileDoesNotHoldTheLoad) {
  const std::string Pipe = Folder.File("pipe");
  // Opening a pipe for reading normally blocks until a writer appears. None does here, so a load
  // that waited would hang the test.
  ASSERT_EQ(::mkfifo(Pipe.c_str(), 0600), 0);
  EXPECT_THROW(Map.LoadServerItems(Pipe), std::runtime_error);
  EXPECT_TRUE(Map.BackupPending());
  // A good load afterwards needs no backup any more.
  ASSERT_NO_THROW(Map.LoadServerItems(Name));
  EXPECT_EQ(Map.Count(), 2);
  // A successful load clears the pending backup by itself, without a save in between.
  EXPECT_FALSE(Map.BackupPending());
}

TEST(ItemMapFile, FailedSaveLeavesTheOldFileAndNoLeftovers) {
  TTempFolder Folder;
  const std::string Name = ServerItemsFileName(Folder.Path());
  const TBytes Old = Join({HoldingRecord, InputRecord});
  WriteBytes(Name, Old);
  TItemMap Map;
  Map.LoadServerItems(Name);
  // Row 0 is the holding register, as kind 2 sorts before kind 3. Memory now holds one item and
  // the file two, so a partial write would be noticeable.
  Map.Delete(0);
  // The file itself stays writeable and only the folder refuses new entries, so the save fails
  // because it needs to create one there. The folder helper restores owner access before it
  // deletes everything.
  ASSERT_EQ(::chmod(Folder.Path().c_str(), 0555), 0);
  {
    ItemMapTest::TPermissionsApply Unprivileged;
    try {
      Map.SaveServerItems(Name);
      ADD_FAILURE() << "the save did not fail";
    } catch (const std::system_error& Error) {
      EXPECT_TRUE(Error.code() == std::errc::permission_denied) << Error.code().message();
      EXPECT_NE(std::string(Error.what()).find(Name), std::string::npos) << Error.what();
    }
  }
  EXPECT_EQ(ReadBytes(Name), Old);
  EXPECT_EQ(Folder.Entries(), std::vector<std::string>{"ServerItems.dat"});
  // The deletion stays in memory after the failed save, so the user's change is not lost.
  EXPECT_EQ(Map.Count(), 1);
}

TEST(ItemMapFile, SaveReplacesTheFileBehindASymbolicLink) {
  TTempFolder Folder;
  std::filesystem::create_directory(Folder.File("real"));
  const std::string Real = Folder.File("real/items.dat");
  WriteBytes(Real, CoilRecord);
  ASSERT_EQ(::chmod(Real.c_str(), 0640), 0);
  const std::string Name = ServerItemsFileName(Folder.Path());
  // A relative link target is resolved from the folder holding the link, not from the working
  // directory.
  std::filesystem::create_symlink("real/items.dat", Name);

  TItemMap Map;
  Map.LoadServerItems(Name);
  ASSERT_EQ(Map.Count(), 1);
  // The value goes from 1 to 0x0100, which changes both of its bytes: 01 00 becomes 00 01 at
  // offsets 3 and 4.
  Map.SetValue(0, 0x0100);
  Map.SaveServerItems(Name);

  // Renaming a new file onto the link's own name would have turned the link into a regular file
  // and left the target unchanged.
  EXPECT_TRUE(std::filesystem::is_symlink(Name));
  TBytes Expected = CoilRecord;
  Expected[3] = 0x00;
  Expected[4] = 0x01;
  EXPECT_EQ(ReadBytes(Real), Expected);
  struct stat Info {};
  ASSERT_EQ(::stat(Real.c_str(), &Info), 0);
  EXPECT_EQ(Info.st_mode & 07777, 0640u);
}

}  // namespace
