/*
 * Tests the walk, the rule for links and the parsing of reparse data on values made up in memory,
 * without a disk. The walks get look callbacks that answer from small tables, so a link can have
 * any owner and any target. What WalkPath gathers from them goes on to LinksMayLead, which gives
 * the verdict a case expects. For ReparseTarget, ReparseData lays out a buffer by hand, whose
 * stated length can be made to disagree with its contents.
 */
#include "path_walk_win32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

namespace {

// The two differ only in the last digit, so owners are told apart only when the whole text is
// compared.
const Owner kMe = "S-1-5-21-1-2-3-1000";
const Owner kOther = "S-1-5-21-1-2-3-1001";

struct Link {
  const wchar_t* at;
  const wchar_t* target;
  Owner owner;
};

// A case and what is expected of it. When directory is nullptr the test stops after seeing the
// walk fail, so name, link_owners and followed are not looked at.
struct Walk {
  const char* what;
  std::vector<Link> links;
  const wchar_t* path;
  Owner file_owner;
  // Where the walk ends; nullptr when it ends nowhere.
  const wchar_t* directory;
  const wchar_t* name;
  // In the order the links are met, with a link that is passed twice listed twice.
  std::vector<Owner> link_owners;
  bool followed;
};

/*
 * Each case walks from \\?\C:\w on a scripted volume that holds the
 * directories w, w\d, w\d\sub, e and the files w\x.tic, w\d\file.tic,
 * e\f.tic, and the links of the case; whether the file is then opened is
 * the rule for links, with the file owned by file_owner and the run by kMe.
 * Wine has no second user and no links a Windows program could see, so the
 * walk and the rule are shown here on scripted owners.
 */
TEST(WalkPath, FollowsEveryLinkOnTheWay) {
  const std::wstring kDrive = L"\\\\?\\C:\\";
  // The longest case goes so: a.tic leads to j1\b.tic and j1 to e, where b.tic holds
  // "..\j2\file.tic". Its ".." takes e off, so j2 is looked up at the drive's root and leads to
  // w\d, where file.tic ends the walk after four links. In the case of dot-dot past a junction,
  // w\j is never looked up, so its other owner is not in the list and the file is opened. The
  // share's directory ends in a backslash because it is a bare root.
  const Walk walks[] = {
      {"a plain name", {}, L"x.tic", kMe, L"\\\\?\\C:\\w", L"x.tic", {}, true},
      {"a relative link",
       {{L"w\\l.tic", L"d\\file.tic", kMe}},
       L"l.tic",
       kMe,
       L"\\\\?\\C:\\w\\d",
       L"file.tic",
       {kMe},
       true},
      {"an absolute link",
       {{L"w\\a.tic", L"\\\\?\\C:\\e\\f.tic", kMe}},
       L"a.tic",
       kMe,
       L"\\\\?\\C:\\e",
       L"f.tic",
       {kMe},
       true},
      {"a link to the root's directory",
       {{L"w\\r.tic", L"\\e\\f.tic", kMe}},
       L"r.tic",
       kMe,
       L"\\\\?\\C:\\e",
       L"f.tic",
       {kMe},
       true},
      {"dot-dot in a target",
       {{L"w\\d\\sub\\up.tic", L"..\\..\\x.tic", kMe}},
       L"d\\sub\\up.tic",
       kMe,
       L"\\\\?\\C:\\w",
       L"x.tic",
       {kMe},
       true},
      {"dot-dot past a junction, by the names",
       {{L"w\\up.tic", L"j\\..\\x.tic", kMe}, {L"w\\j", L"\\\\?\\C:\\e", kOther}},
       L"up.tic",
       kMe,
       L"\\\\?\\C:\\w",
       L"x.tic",
       {kMe},
       true},
      {"another owner's junction in the middle of my link's path",
       {{L"w\\l.tic", L"j\\file.tic", kMe}, {L"w\\j", L"\\\\?\\C:\\w\\d", kOther}},
       L"l.tic",
       kMe,
       L"\\\\?\\C:\\w\\d",
       L"file.tic",
       {kMe, kOther},
       false},
      {"the file owner's junction in the middle of my link's path",
       {{L"w\\l.tic", L"j\\file.tic", kMe}, {L"w\\j", L"\\\\?\\C:\\w\\d", kOther}},
       L"l.tic",
       kOther,
       L"\\\\?\\C:\\w\\d",
       L"file.tic",
       {kMe, kOther},
       true},
      {"another owner's link to my file",
       {{L"w\\l.tic", L"x.tic", kOther}},
       L"l.tic",
       kMe,
       L"\\\\?\\C:\\w",
       L"x.tic",
       {kOther},
       false},
      {"a link whose owner is unread",
       {{L"w\\l.tic", L"x.tic", Owner()}},
       L"l.tic",
       kMe,
       L"\\\\?\\C:\\w",
       L"x.tic",
       {Owner()},
       false},
      {"a junction then a link then a junction",
       {{L"w\\a.tic", L"j1\\b.tic", kMe},
        {L"w\\j1", L"\\\\?\\C:\\e", kMe},
        {L"e\\b.tic", L"..\\j2\\file.tic", kMe},
        {L"j2", L"\\\\?\\C:\\w\\d", kOther}},
       L"a.tic",
       kMe,
       L"\\\\?\\C:\\w\\d",
       L"file.tic",
       {kMe, kMe, kMe, kOther},
       false},
      {"a link to a share",
       {{L"w\\s.tic", L"\\\\?\\UNC\\server\\share\\f.tic", kMe}},
       L"s.tic",
       kMe,
       L"\\\\?\\UNC\\server\\share\\",
       L"f.tic",
       {kMe},
       true},
      {"a dangling link",
       {{L"w\\n.tic", L"nowhere.tic", kMe}},
       L"n.tic",
       kMe,
       nullptr,
       nullptr,
       {},
       false},
      {"a loop",
       {{L"w\\a.tic", L"b.tic", kMe}, {L"w\\b.tic", L"a.tic", kMe}},
       L"a.tic",
       kMe,
       nullptr,
       nullptr,
       {},
       false},
      {"a file where a directory should be",
       {{L"w\\l.tic", L"x.tic\\y.tic", kMe}},
       L"l.tic",
       kMe,
       nullptr,
       nullptr,
       {},
       false},
      {"a link of unreadable target",
       {{L"w\\u.tic", nullptr, kMe}},
       L"u.tic",
       kMe,
       nullptr,
       nullptr,
       {},
       false},
  };
  const std::set<std::wstring> directories = {L"w", L"w\\d", L"w\\d\\sub", L"e"};
  const std::set<std::wstring> files = {L"w\\x.tic", L"w\\d\\file.tic", L"e\\f.tic"};
  for (const Walk& w : walks) {
    std::map<std::wstring, const Link*> links;
    // Keyed by the full path, as that is what look is given. The pointers lead into w.links, which
    // outlives the map.
    for (const Link& link : w.links) links[kDrive + link.at] = &link;
    const LookUp look = [&](const std::wstring& path, PathStep* step) {
      const auto link = links.find(path);
      // Links are tried first, so they need no place in the sets of files and directories.
      if (link != links.end()) {
        step->kind = PathStep::kLink;
        step->owner = link->second->owner;
        if (link->second->target == nullptr) return false;
        step->target = link->second->target;
        return true;
      }
      // Answered before the drive's prefix is cut off, which this path does not have. The step
      // keeps its defaults, an entry that is no directory.
      if (path == L"\\\\?\\UNC\\server\\share\\f.tic") return true;
      const std::wstring on_drive = path.substr(kDrive.size());
      step->kind = PathStep::kEntry;
      step->directory = directories.count(on_drive) != 0;
      // A name in neither set is missing, which ends the dangling link's walk. x.tic is found but
      // is no directory, so the walk to x.tic\y.tic stops there.
      return step->directory || files.count(on_drive) != 0;
    };
    // A new one for each case, since WalkPath appends to link_owners without clearing it.
    WalkEnd end;
    const bool ends = WalkPath(L"\\\\?\\C:\\w", w.path, look, &end);
    ASSERT_EQ(ends, w.directory != nullptr) << w.what;
    // directory and name are null here and must not be compared as strings.
    if (!ends) continue;
    EXPECT_EQ(end.directory, w.directory) << w.what;
    EXPECT_EQ(end.name, w.name) << w.what;
    EXPECT_EQ(end.link_owners, w.link_owners) << w.what;
    EXPECT_EQ(LinksMayLead(end.link_owners, w.file_owner, kMe), w.followed) << w.what;
  }
}

// Link c1 leads to c2 and so on, the last one to file.tic. A chain of 63 must arrive and one of 64
// must not, which pins the bound from both sides.
TEST(WalkPath, StopsAfterTheSystemsBoundOfLinks) {
  for (const size_t chain : {size_t{63}, size_t{64}}) {
    const LookUp look = [&](const std::wstring& path, PathStep* step) {
      // The last name is enough to go by, as all targets are relative and the walk stays in w.
      const std::wstring name = path.substr(path.rfind(L'\\') + 1);
      if (name == L"file.tic") return true;
      const size_t i = std::stoul(name.substr(1));
      step->kind = PathStep::kLink;
      step->owner = kMe;
      // With a chain of 63, c63 leads to file.tic; with 64 it leads to c64, one link too many.
      step->target = i < chain ? L"c" + std::to_wstring(i + 1) : L"file.tic";
      return true;
    };
    WalkEnd end;
    EXPECT_EQ(WalkPath(L"\\\\?\\C:\\w", L"c1", look, &end), chain == 63) << chain;
  }
}

// Reparse data as FSCTL_GET_REPARSE_POINT gives it: tag, length, reserved,
// then the four offsets and lengths, the flags of a symbolic link, and the
// names.
std::vector<unsigned char> ReparseData(uint32_t tag, const std::wstring& substitute, uint32_t flags,
                                       int16_t length_change = 0) {
  // A junction has no flags field: its names start at 16 instead of 20, and the flags argument
  // goes unused.
  const bool symlink = tag == IO_REPARSE_TAG_SYMLINK;
  std::vector<unsigned char> data(symlink ? 20 : 16);
  const auto put16 = [&](size_t at, size_t value) {
    const auto v = static_cast<uint16_t>(value);
    std::memcpy(&data[at], &v, 2);
  };
  std::memcpy(&data[0], &tag, 4);
  const size_t bytes = substitute.size() * 2;
  put16(8, 0);
  put16(10, bytes + static_cast<size_t>(static_cast<int>(length_change)));
  // The second name is empty and placed right after the first; ReparseTarget does not read it.
  put16(12, bytes);
  put16(14, 0);
  if (symlink) std::memcpy(&data[16], &flags, 4);
  data.resize(data.size() + bytes);
  std::memcpy(&data[data.size() - bytes], substitute.data(), bytes);
  // Written last because it needs the final size, less the 8 bytes of header that the length
  // leaves out.
  put16(4, data.size() - 8);
  return data;
}

TEST(ReparseTarget, ReadsLinksAndJunctions) {
  const struct {
    const char* what;
    std::vector<unsigned char> data;
    const wchar_t* target;  // nullptr: no target
  } cases[] = {
      {"absolute symbolic link", ReparseData(IO_REPARSE_TAG_SYMLINK, L"\\??\\C:\\d\\x.tic", 0),
       L"\\\\?\\C:\\d\\x.tic"},
      {"relative symbolic link", ReparseData(IO_REPARSE_TAG_SYMLINK, L"..\\x.tic", 1),
       L"..\\x.tic"},
      {"junction", ReparseData(IO_REPARSE_TAG_MOUNT_POINT, L"\\??\\C:\\data", 0),
       L"\\\\?\\C:\\data"},
      {"junction to a volume", ReparseData(IO_REPARSE_TAG_MOUNT_POINT, L"\\??\\Volume{1}\\", 0),
       L"\\\\?\\Volume{1}\\"},
      {"symbolic link to a share", ReparseData(IO_REPARSE_TAG_SYMLINK, L"\\??\\UNC\\s\\h", 0),
       L"\\\\?\\UNC\\s\\h"},
      {"a device path", ReparseData(IO_REPARSE_TAG_SYMLINK, L"\\Device\\X\\a", 0), nullptr},
      {"another kind", ReparseData(0x80000017, L"\\??\\C:\\x", 0), nullptr},
      {"a name beyond the data", ReparseData(IO_REPARSE_TAG_SYMLINK, L"\\??\\C:\\x", 0, 2),
       nullptr},
      {"half a character", ReparseData(IO_REPARSE_TAG_MOUNT_POINT, L"\\??\\C:\\x", 0, -1), nullptr},
      {"no name", ReparseData(IO_REPARSE_TAG_SYMLINK, L"", 0), nullptr},
      {"header only", std::vector<unsigned char>(6), nullptr},
  };
  for (const auto& c : cases) {
    std::wstring target;
    const bool read = ReparseTarget(c.data.data(), c.data.size(), &target);
    ASSERT_EQ(read, c.target != nullptr) << c.what;
    // A refused case has a null target, which cannot be compared with a string.
    if (read) {
      EXPECT_EQ(target, c.target) << c.what;
    }
  }
}

}  // namespace
