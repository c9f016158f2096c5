/*
 * Sends firmware images to one simulated NVMe drive behind each transport and checks how the
 * library cuts, sends and commits them. Two records are compared: a controller's downloads,
 * commits, stagedImage and slots show how the drive took the image, while the machine's journal
 * shows what was sent, refused attempts included. The drives share one journal, so a loop that
 * counts requests clears it for each transport. The first tests go through DownloadCodeByPort;
 * later ones read the raw bytes of the "IntelFw " and "FIRMWARE" requests and call
 * FwActivateByPort alone. Simulator settings changed by a test last until it ends, as the fixture
 * builds a new machine for each test.
 */
#include "drivelib/nvme_firmware_download.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivelib/dispatch.h"
#include "drivelib/miniport_firmware_requests.h"
#include "drivelib/rst_firmware_requests.h"
#include "nvme_drives_fixture.h"
#include "platform/unique_handle.h"
#include "sim/machine.h"

using sim::Fault;
using sim::JournalEntry;
using sim::RequestKind;

namespace {

using NvmeDownloadTest = NvmeDrivesTest;

// The image is cut into pieces of the given size (the transport's default for 0), the last
// one cut to what remains; every transport's drive then holds the image in slot 1.
TEST_F(NvmeDownloadTest, PiecesOfTheAskedOrDefaultSizeLandInTheSlot) {
  // A pieceSize of 0 asks for the transport's default, so that row's expectation differs by
  // transport: 0x9000 bytes go as 0x4000, 0x4000 and 0x1000 where the default is 0x4000, and as
  // one piece where it is 0x20000.
  struct Row {
    const char* name;
    uint32_t length, pieceSize;
    bool useDefault;  // expect the transport's default piece
  } rows[] = {
      {"default pieces", 0x9000, 0, true},
      {"4096-byte pieces", 0x2800, 4096, false},
      {"a piece larger than the image", 0x9000, 0x100000, false},
      {"a piece size that is not whole dwords", 0x2000, 0x1001, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const Transport& t : kTransports) {
      SCOPED_TRACE(t.name);
      sim::NvmeController& c = C(t);
      // The rows reuse the same drives, so without clearing both lists the second row would also
      // see the first row's pieces and commit.
      c.downloads.clear();
      c.commits.clear();
      std::vector<uint8_t> image = Pattern(row.length, static_cast<uint8_t>(t.disk));
      char text[260] = "";
      ASSERT_EQ(DownloadCodeByPort(Ref(t), image.data(), row.length, text, 1, row.pieceSize), 1)
          << text;
      // An asked size is rounded down to whole dwords: 0x1001 becomes 0x1000, and the 0x2000-byte
      // image goes as two pieces. The 0x100000 row keeps its size, and std::min cuts its single
      // piece to the 0x9000 bytes there are.
      uint32_t piece = row.useDefault ? t.defaultPiece : row.pieceSize - row.pieceSize % 4;
      std::vector<Piece> expected;
      for (uint32_t p = 0; p < row.length; p += piece)
        expected.push_back({p, std::min(piece, row.length - p)});
      EXPECT_EQ(Pieces(t), expected);
      ASSERT_EQ(c.commits.size(), 1u);
      // Commits name slots from 1 while the slots array counts from 0, so slot 1 is slots[0].
      EXPECT_EQ(c.commits[0].slot, 1);
      EXPECT_EQ(c.slots[0].image, image);
      // Intel RST also writes its text on success, so a caller cannot take a nonempty text as a
      // sign of failure; only the result tells.
      if (t.mode == MODE_RST)
        EXPECT_STREQ(text, "NVMeFwActive_ISRT - firmware activate succeeded");
      else
        EXPECT_STREQ(text, "");
    }
  }
}

// The command transports send Firmware Image Download with CDW10 = dwords - 1 and CDW11 =
// offset / 4, and commit slot 1 with action 1 (CDW10 9, CDW11 0).
TEST_F(NvmeDownloadTest, CommandTransportsSendTheDownloadAndCommitDwords) {
  for (const Transport& t : kTransports) {
    if (t.mode == MODE_RST || t.mode == MODE_NVME) continue;  // their own firmware requests
    SCOPED_TRACE(t.name);
    machine->ClearJournal();
    std::vector<uint8_t> image = Pattern(0x9000, 3);
    ASSERT_EQ(DownloadCodeByPort(Ref(t), image.data(), 0x9000, ErrorText(), 1, 0x4000), 1);
    std::vector<JournalEntry> pieces = Commands(kOpDownload);
    ASSERT_EQ(pieces.size(), 3u);
    // 0x9000 bytes in pieces of 0x4000 leave a last piece of 0x1000. 0x4000 / 4 - 1 is 0xFFF and
    // 0x1000 / 4 - 1 is 0x3FF; the offsets 0x4000 and 0x8000 become 0x1000 and 0x2000 dwords.
    const uint32_t cdw10[] = {0xFFF, 0xFFF, 0x3FF}, cdw11[] = {0, 0x1000, 0x2000};
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(pieces[i].cdw10, cdw10[i]);
      EXPECT_EQ(pieces[i].cdw11, cdw11[i]);
      EXPECT_EQ(pieces[i].nvmeDirection, 1);
    }
    std::vector<JournalEntry> commits = Commands(kOpCommit);
    ASSERT_EQ(commits.size(), 1u);
    // The slot sits in the low three bits and the action starts at bit 3, so slot 1 with action 1
    // gives 1 + (1 << 3) = 9.
    EXPECT_EQ(commits[0].cdw10, 9u);
    EXPECT_EQ(commits[0].cdw11, 0u);
    // The controller was asked for its controller data (CNS 1) first.
    std::vector<JournalEntry> identify = Commands(kOpIdentify);
    // One identify serves the whole download; it is not repeated for each of the three pieces.
    ASSERT_EQ(identify.size(), 1u);
    EXPECT_EQ(identify[0].cdw10 & 0xFF, 1u);
  }
}

// A length that is not whole dwords goes as one piece rounded up with zero bytes.
TEST_F(NvmeDownloadTest, TenBytesGoAsTwelveWithZeros) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    const std::vector<uint8_t> image = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(DownloadCodeByPort(Ref(t), image.data(), 10, ErrorText(), 0, 0), 1);
    EXPECT_EQ(Pieces(t), (std::vector<Piece>{{0, 12}}));
    std::vector<uint8_t> staged = image;
    staged.insert(staged.end(), {0, 0});
    // With the activate flag clear the image never reaches a slot, so the padding can only be
    // checked in the drive's staging area.
    EXPECT_EQ(C(t).stagedImage, staged);
    EXPECT_TRUE(C(t).commits.empty()) << "no commit without the activate flag";
    // The storage stack and Intel RST take their own firmware requests, but their front ends still
    // hand the controller a download command, so this check holds for them too.
    std::vector<JournalEntry> pieces = Commands(kOpDownload);
    ASSERT_EQ(pieces.size(), 1u);
    // Twelve bytes are three dwords, and the count is sent less one.
    EXPECT_EQ(pieces[0].cdw10, 2u);
    machine->ClearJournal();
  }
}

// The storage stack rounds each piece up to the payload alignment its answer names.
TEST_F(NvmeDownloadTest, StorageStackPiecesFollowThePayloadAlignment) {
  // The index is the position in kTransports, not the disk number: entry 5 is the storage stack,
  // whose drive is disk 6.
  const Transport& stack = kTransports[5];
  sim::NvmeController& c = C(stack);
  c.updateGranularity = 1;  // 4 KiB
  std::vector<uint8_t> image = Pattern(0x2800, 3);
  ASSERT_EQ(DownloadCodeByPort(Ref(stack), image.data(), 0x2800, ErrorText(), 0, 0x1000), 1);
  // The image fills two and a half pieces of 0x1000. The last 0x800 bytes are rounded up to
  // 0x1000, so 0x3000 bytes are staged and the final 0x800 are zero.
  EXPECT_EQ(Pieces(stack), (std::vector<Piece>{{0, 0x1000}, {0x1000, 0x1000}, {0x2000, 0x1000}}));
  std::vector<uint8_t> staged = image;
  staged.resize(0x3000, 0);
  EXPECT_EQ(c.stagedImage, staged);
}

// A drive without firmware download gets nothing after its identify (or information) answer.
TEST_F(NvmeDownloadTest, DriveWithoutFirmwareDownloadGetsNoPiece) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    C(t).firmwareUpdateSupported = false;
    std::vector<uint8_t> image = Pattern(4096, 1);
    char text[260] = "";
    EXPECT_EQ(DownloadCodeByPort(Ref(t), image.data(), 4096, text, 1, 0), 0);
    EXPECT_STREQ(text, "DownloadScanCode-->Device not support download code.");
    EXPECT_TRUE(Commands(kOpDownload).empty());
    EXPECT_TRUE(Commands(kOpCommit).empty());
    // The storage stack downloads through a request kind of its own, so that kind is checked
    // besides the NVMe opcodes. The journal is not cleared in this loop, so each round also covers
    // the transports before it.
    EXPECT_TRUE(machine->Journal(RequestKind::StorageFirmwareDownload).empty());
  }
}

TEST_F(NvmeDownloadTest, FailedIdentifyIsWorded) {
  for (const Transport& t : kTransports) {
    // The remaining transports must fail in the same words, although the failure has to be planted
    // at a different level for Intel RST.
    if (t.mode == MODE_NVME) continue;  // it asks the firmware information instead
    SCOPED_TRACE(t.name);
    if (t.mode == MODE_RST) {
      // Intel RST does not look at the command's status: only a failed request fails it.
      Fault f;
      f.error = ERROR_IO_DEVICE;
      f.onlyKind = RequestKind::ScsiMiniport;
      f.onlyCommand = kOpIdentify;
      f.times = 10;
      machine->AddFault(f);
    } else {
      // This fault makes the drive fail the command itself, while the one above fails the request
      // that carries it.
      C(t).commandFaults.push_back({.opcode = kOpIdentify, .times = 10});
    }
    std::vector<uint8_t> image = Pattern(4096, 1);
    char text[260] = "";
    EXPECT_EQ(DownloadCodeByPort(Ref(t), image.data(), 4096, text, 1, 0), 0);
    // WithError reads GetLastError when it is called, so nothing that may change the last error
    // can be put between the download and this comparison. Here NvmeMini is the transport with a
    // colon before the code, unlike the piece errors, where colonErrors picks the storage stack.
    EXPECT_EQ(text, WithError("DownloadScanCode-->IdentifyDevice error, errcode",
                              t.mode == MODE_NVME_MINI));
    EXPECT_TRUE(Commands(kOpDownload).empty());
  }
}

// A fault at any piece ends the download there: no later piece, no commit, and the message.
TEST_F(NvmeDownloadTest, FaultAtEachPieceStopsTheDownload) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    for (uint32_t failing = 0; failing < 3; ++failing) {
      SCOPED_TRACE(testing::Message() << "piece " << failing << " fails");
      // Three rounds run on the same drive. Its lists and the journal start empty each time, and
      // assigning commandFaults, rather than appending, drops whatever the previous round's fault
      // had left.
      sim::NvmeController& c = C(t);
      c.downloads.clear();
      c.commits.clear();
      // Lasting longer than any transport's tries.
      c.commandFaults = {{.opcode = kOpDownload, .skip = failing, .times = 10}};
      machine->ClearJournal();
      std::vector<uint8_t> image = Pattern(0x9000, 5);
      char text[260] = "";
      EXPECT_EQ(DownloadCodeByPort(Ref(t), image.data(), 0x9000, text, 1, 0x4000), 0);
      EXPECT_EQ(text,
                WithError("DownloadScanCode-->Send download cmd error, errcode", t.colonErrors));
      // The pieces before the failing one went through; the failing one was the last sent.
      std::vector<Piece> before;
      // With failing at 2 this expects {0, 0x4000} and {0x4000, 0x4000}; with failing at 0 it
      // expects nothing.
      for (uint32_t i = 0; i < failing; ++i) before.push_back({i * 0x4000, 0x4000});
      EXPECT_EQ(Pieces(t), before);
      std::vector<JournalEntry> sent = Commands(kOpDownload);
      // The number of tries differs by transport, so the test asks only for at least one attempt
      // at the failing piece.
      ASSERT_GT(sent.size(), failing);
      // Offsets rise by 0x1000 dwords up to the failing piece and then repeat for its retries.
      // With failing at 1, four commands would carry 0, 0x1000, 0x1000 and 0x1000.
      for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].cdw11, std::min<uint32_t>(static_cast<uint32_t>(i), failing) * 0x1000)
            << "command " << i;
      EXPECT_TRUE(Commands(kOpCommit).empty());
      EXPECT_TRUE(c.commits.empty());
    }
    C(t).commandFaults.clear();
  }
}

// The image is complete on the drive when the commit fails, yet the result is still 0. The wording
// depends on the transport: Intel RST gives a fixed text without an error code, and the storage
// stack differs from the rest in its small "send" and its colon.
TEST_F(NvmeDownloadTest, FailedCommitIsWordedAfterEveryPiece) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    C(t).commandFaults = {{.opcode = kOpCommit, .times = 10}};
    std::vector<uint8_t> image = Pattern(0x9000, 5);
    char text[260] = "";
    EXPECT_EQ(DownloadCodeByPort(Ref(t), image.data(), 0x9000, text, 1, 0x4000), 0);
    EXPECT_EQ(Pieces(t).size(), 3u);
    if (t.mode == MODE_RST)
      EXPECT_STREQ(text, "FirmwareUpgrade - firmware activate, error returned.");
    else if (t.mode == MODE_NVME)
      EXPECT_EQ(text, WithError("DownloadScanCode-->send active cmd error, errcode", true));
    else
      EXPECT_EQ(text, WithError("DownloadScanCode-->Send active cmd error, errcode", false));
  }
}

// An empty image is refused before anything reaches the drive (it would commit whatever the
// drive staged last).
TEST_F(NvmeDownloadTest, EmptyImageIsRefusedBeforeAnythingIsSent) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    // A leftover image is staged first, so that a commit sent by mistake would have something to
    // install and would show.
    C(t).stagedImage = Pattern(4096, 9);
    machine->ClearJournal();
    // The pointer is valid, so it is the length of 0 that gets refused and not a null image.
    uint8_t byte = 0;
    char text[260] = "";
    EXPECT_EQ(DownloadCodeByPort(Ref(t), &byte, 0, text, 1, 0), 0);
    EXPECT_STREQ(text, "DownloadScanCode-->Image is empty.");
    // The whole journal is empty, so the refusal comes even before the identify.
    EXPECT_TRUE(machine->Journal().empty());
    EXPECT_TRUE(C(t).commits.empty());
  }
}

// Slot 1 read-only: the storage stack and Intel RST pick slot 2; the other transports commit
// slot 1, which the drive refuses.
TEST_F(NvmeDownloadTest, ReadOnlyFirstSlot) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    sim::NvmeController& c = C(t);
    c.slot1ReadOnly = true;
    std::vector<uint8_t> image = Pattern(0x1000, 7);
    char text[260] = "";
    int result = DownloadCodeByPort(Ref(t), image.data(), 0x1000, text, 1, 0);
    // The drive lists refused commits as well, so an entry is expected on either branch; the check
    // also guards the indexing below.
    ASSERT_FALSE(c.commits.empty());
    if (t.mode == MODE_NVME || t.mode == MODE_RST) {
      EXPECT_EQ(result, 1) << text;
      EXPECT_EQ(c.commits.size(), 1u);
      EXPECT_EQ(c.commits[0].slot, 2);
      EXPECT_EQ(c.slots[1].image, image);
    } else {
      EXPECT_EQ(result, 0);
      // A refused commit may be tried again, so the last entry is read and the number of entries
      // is left open.
      EXPECT_EQ(c.commits.back().slot, 1);
      EXPECT_EQ(c.commits.back().status, 0x0106);  // invalid firmware slot
    }
  }
  // The storage stack named the slot in every piece.
  for (const JournalEntry& e : machine->Journal(RequestKind::StorageFirmwareDownload))
    EXPECT_EQ(e.firmwareSlot, 2);
}

// Every slot read-only: the storage stack still downloads into the first; Intel RST finds no
// writable slot and sends no piece.
TEST_F(NvmeDownloadTest, EverySlotReadOnly) {
  const Transport& stack = kTransports[5];
  const Transport& rst = kTransports[4];
  for (const Transport* t : {&stack, &rst}) {
    // A single slot that is read-only leaves no writable one, which is where the two transports
    // part.
    C(*t).slotCount = 1;
    C(*t).slot1ReadOnly = true;
  }
  std::vector<uint8_t> image = Pattern(0x1000, 7);
  // The activate flag is 0, so the result depends on the download alone and no commit to the
  // read-only slot is asked for.
  ASSERT_EQ(DownloadCodeByPort(Ref(stack), image.data(), 0x1000, ErrorText(), 0, 0), 1);
  std::vector<JournalEntry> pieces = machine->Journal(RequestKind::StorageFirmwareDownload);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].firmwareSlot, 1);

  char text[260] = "";
  EXPECT_EQ(DownloadCodeByPort(Ref(rst), image.data(), 0x1000, text, 1, 0), 0);
  EXPECT_STREQ(text, "NVDownloadCode_ISRT - No writable Firmware slot");
  EXPECT_TRUE(Pieces(rst).empty());
}

// With the activate flag clear nothing is committed, on the storage stack too.
TEST_F(NvmeDownloadTest, NoCommitWithoutTheActivateFlag) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    std::vector<uint8_t> image = Pattern(0x5000, 2);
    ASSERT_EQ(DownloadCodeByPort(Ref(t), image.data(), 0x5000, ErrorText(), 0, 0), 1);
    EXPECT_TRUE(C(t).commits.empty());
    // 0x5000 is a whole number of dwords, so nothing is padded and the staged bytes equal the
    // image.
    EXPECT_EQ(C(t).stagedImage, image);
    EXPECT_EQ(C(t).slots[0].revision, "SIMFW001");
  }
  // One check after the loop is enough, because the journal was never cleared inside it.
  EXPECT_TRUE(machine->Journal(RequestKind::StorageFirmwareActivate).empty());
}

// ---- Intel RST's "IntelFw " requests ----

uint32_t Le32(const std::vector<uint8_t>& raw, size_t at) {
  // The lowest byte comes first: 40 00 00 F0 reads as 0xF0000040. The top byte is cast before its
  // shift because as an int it could run into the sign bit. Using at() makes a request that is too
  // short throw instead of being read past its end.
  return static_cast<uint32_t>(raw.at(at)) | raw.at(at + 1) << 8 | raw.at(at + 2) << 16 |
         static_cast<uint32_t>(raw.at(at + 3)) << 24;
}

TEST_F(NvmeDownloadTest, IntelFwRequestLayouts) {
  const Transport& rst = kTransports[4];
  std::vector<uint8_t> image = Pattern(0x5000, 4);
  ASSERT_EQ(DownloadCodeByPort(Ref(rst), image.data(), 0x5000, ErrorText(), 1, 0), 1);
  // The identify that precedes the download travels as a miniport request too, under another
  // signature, so the list is filtered to leave the firmware requests in sending order.
  std::vector<JournalEntry> firmware;
  for (const JournalEntry& e : machine->Journal(RequestKind::ScsiMiniport))
    if (e.srbSignature == "IntelFw ") firmware.push_back(e);
  ASSERT_EQ(firmware.size(), 4u);  // information, two pieces, activate
  struct Expected {
    // The sizes add up from a common 56 bytes: 4096 more for the information answer, 32 plus the
    // data for a piece, and 12 for the activation, which makes 68.
    uint32_t size, function;
  } expected[] = {{56 + 4096, 1}, {88 + 0x4000, 2}, {88 + 0x1000, 2}, {68, 3}};
  for (size_t i = 0; i < firmware.size(); ++i) {
    SCOPED_TRACE(i);
    const JournalEntry& e = firmware[i];
    const std::vector<uint8_t>& raw = e.raw;
    ASSERT_EQ(raw.size(), expected[i].size);
    EXPECT_EQ(e.target, L"\\\\.\\Scsi3:");
    EXPECT_EQ(e.outSize, expected[i].size) << "one buffer, in and out";
    EXPECT_EQ(Le32(raw, 0), 28u);
    EXPECT_EQ(std::string(raw.begin() + 4, raw.begin() + 12), "IntelFw ");
    EXPECT_EQ(Le32(raw, 12), 30u);
    EXPECT_EQ(Le32(raw, 16), 0xF0000040u);
    // This length counts what follows the 28-byte header: 40 for the activate request of 68 bytes.
    EXPECT_EQ(Le32(raw, 24), expected[i].size - 28);
    EXPECT_EQ(raw[28], 1);
    EXPECT_EQ(raw[29], kRstPath);
    EXPECT_EQ(raw[30], kRstTarget);
    EXPECT_EQ(raw[31], kRstLun);
    EXPECT_EQ(Le32(raw, 32), 1u);
    EXPECT_EQ(Le32(raw, 36), 28u);
    EXPECT_EQ(Le32(raw, 40), expected[i].function);
    EXPECT_EQ(Le32(raw, 44), 1u);
    EXPECT_EQ(Le32(raw, 48), 56u);
    EXPECT_EQ(Le32(raw, 52), expected[i].size - 56);
  }
  for (size_t i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t>& raw = firmware[i].raw;
    // The second piece starts at 0x4000 and holds the 0x1000 bytes that remain of 0x5000.
    const uint32_t offset = (i - 1) * 0x4000, length = i == 1 ? 0x4000 : 0x1000;
    EXPECT_EQ(Le32(raw, 56), 2u);
    EXPECT_EQ(Le32(raw, 60), 32u);
    EXPECT_EQ(Le32(raw, 64), offset);
    EXPECT_EQ(Le32(raw, 68), 0u);
    EXPECT_EQ(Le32(raw, 72), length);
    EXPECT_EQ(Le32(raw, 76), 0u);
    EXPECT_EQ(raw[80], 0xFF);
    EXPECT_EQ(Le32(raw, 84), 0x5000u) << "the whole image's length";
    // The data starts at 56 + 32 = 88 and runs to the end of the request. The size asserted
    // earlier keeps this comparison inside the image.
    EXPECT_TRUE(std::equal(raw.begin() + 88, raw.end(), image.begin() + offset));
  }
  const std::vector<uint8_t>& activate = firmware[3].raw;
  EXPECT_EQ(Le32(activate, 56), 1u);
  EXPECT_EQ(Le32(activate, 60), 12u);
  EXPECT_EQ(Le32(activate, 64), 1u);
}

// The request names the disk's whole SCSI address.
TEST_F(NvmeDownloadTest, IntelFwRequestNamesTargetAndLun) {
  // The fixture's Intel RST drive has target and LUN 0, which would hide a field left unset. Here
  // path, target and LUN are 4, 2 and 1, so a swapped or forgotten one shows.
  auto other = machine->AddNvmeDisk(7, {.storageStack = false,
                                        .rst = true,
                                        .scsiPort = kRstPort,
                                        .pathId = 4,
                                        .targetId = 2,
                                        .lun = 1});
  platform::UniqueHandle disk(
      platform::OpenDevice(L"\\\\.\\PhysicalDrive7", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  ASSERT_TRUE(disk.Valid());
  machine->ClearJournal();
  // The 0xEE fill proves that the small values checked below were really copied from the answer.
  std::vector<uint8_t> answer(512, 0xEE);
  ASSERT_EQ(FwGetInfo_ISRT(disk.Get(), answer.data(), 512, ErrorText()), 1);
  std::vector<JournalEntry> sent = machine->Journal(RequestKind::ScsiMiniport);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].raw.size(), 56u + 512);
  EXPECT_EQ(sent[0].raw[29], 4);
  EXPECT_EQ(sent[0].raw[30], 2);
  EXPECT_EQ(sent[0].raw[31], 1);
  // The caller receives the answer without the 56 bytes before it, so offsets count from its own
  // start; slot entries are 24 bytes apart, at 24 and 48.
  EXPECT_EQ(answer[8], 1) << "upgrade supported";
  EXPECT_EQ(answer[9], other->slotCount);
  EXPECT_EQ(answer[24], 1) << "first slot entry";
  EXPECT_EQ(answer[48], 2) << "second slot entry";
}

// The activate request's return code decides the result and the message.
TEST_F(NvmeDownloadTest, IntelFwActivateReturnCodes) {
  const Transport& rst = kTransports[4];
  struct Row {
    uint32_t code;
    int result;
    const char* message;
  } rows[] = {
      {0, 1, "NVMeFwActive_ISRT - firmware activate succeeded"},
      {32, 1, "NVMeFwActive_ISRT - firmware activate succeeded. PLEASE REBOOT COMPUTER"},
      {1, 0, "FirmwareUpgrade - firmware activate, error returned."},
      {16, 0, "FirmwareUpgrade - firmware activate, error returned."},
      {2, 0, "NVMeFwActive_ISRT - firmware activate parameter error. srbControl->ReturnCode 2."},
      {3, 0, "NVMeFwActive_ISRT - firmware activate parameter error. srbControl->ReturnCode 3."},
      {4, 0, "NVMeFwActive_ISRT - firmware activate parameter error. srbControl->ReturnCode 4."},
      {6, 0, "FirmwareUpgrade - firmware activate, slot number invalid."},
      {7, 0, "FirmwareUpgrade - firmware activate, invalid firmware image."},
      {5, 0, "FirmwareUpgrade - firmware activate, unexpected error. srbControl->ReturnCode 5."},
      {0x80, 0,
       "FirmwareUpgrade - firmware activate, unexpected error. srbControl->ReturnCode 128."},
  };
  // Slot 2 needs an image, or the activation without a fault further down would have nothing to
  // switch to.
  C(rst).slots[1] = {"SIMFW009", Pattern(512, 1)};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    Fault f;
    // The request itself succeeds and only the driver's return code is set, so the code alone
    // decides the outcome.
    f.type = Fault::Type::ReturnStatus;
    f.returnStatus = row.code;
    f.onlyKind = RequestKind::ScsiMiniport;
    f.onlyCommand = kOpCommit;
    machine->AddFault(f);
    char text[260] = "";
    // On Intel RST the third argument is the slot to activate. The NvmeMini calls further down
    // pass the commit's CDW10 and CDW11 in these two places instead.
    EXPECT_EQ(FwActivateByPort(Ref(rst), 0, 2, ErrorText(text)), row.result);
    EXPECT_STREQ(text, row.message);
    machine->ClearFaults();
  }
  // Without a fault the drive activates slot 2's image; the plain form writes nothing.
  EXPECT_EQ(FwActivateByPort(Ref(rst), 0, 2, nullptr), 1);
  EXPECT_EQ(C(rst).activeSlot, 2);

  // A request that fails gives 0 and no message.
  Fault f;
  // Now the request itself fails, so there is no return code to put into words.
  f.error = ERROR_IO_DEVICE;
  f.onlyKind = RequestKind::ScsiMiniport;
  f.onlyCommand = kOpCommit;
  machine->AddFault(f);
  char text[260] = "";
  EXPECT_EQ(FwActivateByPort(Ref(rst), 0, 2, ErrorText(text)), 0);
  EXPECT_STREQ(text, "");
}

TEST_F(NvmeDownloadTest, IntelFwInformationFailureIsWorded) {
  const Transport& rst = kTransports[4];
  Fault f;
  f.error = ERROR_IO_DEVICE;
  f.onlyKind = RequestKind::ScsiMiniport;
  // The fault is limited to the log page opcode, which spares the identify and meets the request
  // for slot information.
  f.onlyCommand = 0x02;
  machine->AddFault(f);
  std::vector<uint8_t> image = Pattern(0x1000, 7);
  char text[260] = "";
  EXPECT_EQ(DownloadCodeByPort(Ref(rst), image.data(), 0x1000, text, 1, 0), 0);
  // 0x45D is ERROR_IO_DEVICE, 1117, printed in hexadecimal, while the messages built by WithError
  // print the code in decimal.
  EXPECT_STREQ(text, "Get Firmware Information Failed: 0x45D");
  EXPECT_TRUE(Pieces(rst).empty());
}

// ---- the commit dispatcher ----

// The NvmeMini commit keeps its completion apart from the caller's pointer, which stands for
// the caller's error text; the ErrorText form words a failure there.
TEST_F(NvmeDownloadTest, MiniportCommitKeepsTheCompletionApart) {
  const Transport& mini = kTransports[3];
  // Nothing is downloaded in this test, so the image that the commit installs is staged by hand.
  C(mini).stagedImage = Pattern(4096, 3);
  char caller[64];
  // The buffer is full of 'x' with no terminator, so even a single byte written to it would show
  // when its 64 bytes are compared.
  std::memset(caller, 'x', sizeof caller);
  EXPECT_EQ(FwActivateByPort(Ref(mini), 9, 0, caller), 1);
  EXPECT_EQ(std::string(caller, sizeof caller), std::string(sizeof caller, 'x'));
  EXPECT_EQ(C(mini).slots[0].image, Pattern(4096, 3));

  C(mini).commandFaults = {{.opcode = kOpCommit, .times = 10}};
  char text[260] = "";
  EXPECT_EQ(FwActivateByPort(Ref(mini), 9, 0, ErrorText(text)), 0);
  EXPECT_EQ(text, WithError("DownloadScanCode-->Send active cmd error, errcode", false));
  EXPECT_EQ(FwActivateByPort(Ref(mini), 9, 0, caller), 0);
  EXPECT_EQ(std::string(caller, sizeof caller), std::string(sizeof caller, 'x'));
}

}  // namespace

// ---- the storage miniport's "FIRMWARE" requests ----

namespace {

std::vector<JournalEntry> FirmwareRequests(const std::vector<JournalEntry>& journal) {
  std::vector<JournalEntry> out;
  for (const JournalEntry& e : journal)
    if (e.kind == RequestKind::ScsiMiniport && e.srbSignature == "FIRMWARE") out.push_back(e);
  return out;
}

TEST_F(NvmeDownloadTest, MiniportFirmwareUpdateLandsInTheFirstWritableSlot) {
  const Transport& stack = kTransports[5];
  sim::NvmeController& c = C(stack);
  c.slot1ReadOnly = true;
  std::vector<uint8_t> image = Pattern(10000, 6);
  // FwUpdate_FIRMWARE returns 0 for success, the reverse of the 1 that DownloadCodeByPort gives.
  // Its pieces are 4096 bytes, so 10000 bytes end in a piece of 1808.
  ASSERT_EQ(FwUpdate_FIRMWARE(handles[stack.disk].Get(), image.data(), 10000), 0);
  EXPECT_EQ(Pieces(stack), (std::vector<Piece>{{0, 4096}, {4096, 4096}, {8192, 1808}}));
  EXPECT_EQ(c.slots[1].image, image);
  ASSERT_EQ(c.commits.size(), 1u);
  EXPECT_EQ(c.commits[0].slot, 2);

  std::vector<JournalEntry> sent = FirmwareRequests(machine->Journal());
  ASSERT_EQ(sent.size(), 5u);  // information, three pieces, activate
  const uint32_t functions[] = {1, 2, 2, 2, 3};
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t>& raw = sent[i].raw;
    // The size is the same for the three functions: 80 bytes before the data plus room for a full
    // 4096-byte piece. The last piece uses only 1808 of them.
    ASSERT_EQ(raw.size(), 4176u);
    EXPECT_EQ(sent[i].target, L"\\\\.\\PhysicalDrive6") << "the disk handle itself";
    EXPECT_EQ(Le32(raw, 0), 28u);
    EXPECT_EQ(Le32(raw, 12), 30u);
    EXPECT_EQ(Le32(raw, 16), 0x1B0780u);
    EXPECT_EQ(Le32(raw, 24), 4148u);
    EXPECT_EQ(Le32(raw, 28), 1u);
    EXPECT_EQ(Le32(raw, 32), 28u);
    EXPECT_EQ(Le32(raw, 36), functions[i]);
    EXPECT_EQ(Le32(raw, 40), 1u);
    EXPECT_EQ(Le32(raw, 44), 56u);
    EXPECT_EQ(Le32(raw, 48), 4120u);
  }
  for (size_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t>& raw = sent[i].raw;
    const uint32_t offset = static_cast<uint32_t>(i - 1) * 4096;
    const uint32_t length = i == 3 ? 1808 : 4096;
    EXPECT_EQ(Le32(raw, 56), 1u);
    EXPECT_EQ(Le32(raw, 60), 24u);
    EXPECT_EQ(Le32(raw, 64), offset);
    EXPECT_EQ(Le32(raw, 72), length);
    // Data starts at 56 + 24 = 80. Only length bytes are compared, since what follows a short
    // piece is not image data.
    EXPECT_TRUE(std::equal(raw.begin() + 80, raw.begin() + 80 + length, image.begin() + offset));
  }
  const std::vector<uint8_t>& activate = sent[4].raw;
  EXPECT_EQ(Le32(activate, 56), 1u);
  EXPECT_EQ(Le32(activate, 60), 12u);
  EXPECT_EQ(activate[64], 2);
}

TEST_F(NvmeDownloadTest, MiniportFirmwareFailures) {
  const Transport& stack = kTransports[5];
  DevHandle h = handles[stack.disk].Get();
  sim::NvmeController& c = C(stack);
  std::vector<uint8_t> image = Pattern(10000, 6);

  // A failing piece ends the update before activation.
  c.commandFaults = {{.opcode = kOpDownload, .skip = 1}};
  // The skip of 1 lets the first 4096 bytes through and fails the next piece. The result is 9
  // here, as it is below when no slot is writable or the image is empty.
  EXPECT_EQ(FwUpdate_FIRMWARE(h, image.data(), 10000), 9);
  EXPECT_EQ(Pieces(stack), (std::vector<Piece>{{0, 4096}}));
  EXPECT_TRUE(c.commits.empty());

  // The activate request's return code is the result: slot 1 holds no image to switch to.
  c.commandFaults.clear();
  c.downloads.clear();
  machine->ClearJournal();
  Fault f;
  f.type = Fault::Type::ReturnStatus;
  f.returnStatus = 7;
  f.onlyKind = RequestKind::ScsiMiniport;
  f.onlyCommand = kOpCommit;
  machine->AddFault(f);
  EXPECT_EQ(FwUpdate_FIRMWARE(h, image.data(), 10000), 7);
  machine->ClearFaults();

  // No writable slot, an empty image: 9 and no piece.
  c.downloads.clear();
  // With one slot, read-only, the update must stop after the information request; the empty image
  // after it is tried on the same drive.
  c.slotCount = 1;
  c.slot1ReadOnly = true;
  EXPECT_EQ(FwUpdate_FIRMWARE(h, image.data(), 10000), 9);
  uint8_t byte = 0;
  EXPECT_EQ(FwUpdate_FIRMWARE(h, &byte, 0), 9);
  EXPECT_TRUE(Pieces(stack).empty());

  // The information answer: support, slot count and 16-byte slot entries.
  c.slotCount = 3;
  // Unlike FwGetInfo_ISRT, this function fills the buffer with the whole request, header included,
  // so the information starts at byte 56.
  std::vector<uint8_t> buffer(4176, 0xEE);
  ASSERT_EQ(FwGetInfo_FIRMWARE(h, buffer.data(), 4176), 1);
  EXPECT_EQ(Le32(buffer, 20), 0u) << "return code";
  EXPECT_EQ(buffer[56 + 8], 1);
  EXPECT_EQ(buffer[56 + 9], 3);
  for (uint8_t slot = 1; slot <= 3; ++slot) {
    SCOPED_TRACE(int(slot));
    // Entries follow 16 bytes of information: slot 1 is at 72 and slot 3 at 104. Slot 1 is still
    // read-only from the step above.
    EXPECT_EQ(buffer[56 + 16 * slot], slot);
    EXPECT_EQ(buffer[56 + 16 * slot + 1], slot == 1 ? 1 : 0) << "read-only";
  }
}

}  // namespace
