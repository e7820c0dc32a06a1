#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "input_file.h"
#include "path_walk.h"
#include "test_dir.h"

namespace {

namespace fs = std::filesystem;

// Who owns a link or the files: the running user, or one of two others.
enum Owner { kMe, kOther, kThird };

uid_t UidOf(Owner owner) {
  switch (owner) {
    case kOther:
      return 65534;
    case kThird:
      return 65533;
    default:
      return geteuid();
  }
}

struct Link {
  const char* at;
  // "@" at the start stands for the test's directory, for absolute targets.
  const char* target;
  Owner owner;
};

struct Walk {
  const char* name;
  std::vector<Link> links;
  // Links c1 -> c2 -> ... -> cN -> d/file.tic, all of the running user.
  size_t chain;
  const char* path;
  Owner file_owner;
  bool followed;
  // Where the walk ends, directory and name, relative to the test's
  // directory (dir "" is that directory itself); nullptr when it ends
  // nowhere.
  const char* dir;
  const char* end_name;
  size_t links_on_the_way;
};

void PrintTo(const Walk& walk, std::ostream* out) { *out << walk.name; }

/*
 * Every case walks from the test's directory T, which holds
 *   d/file.tic   d/sub/g.tic   e/f.tic
 * owned by file_owner, and the links of the case. The case's path (under T)
 * is opened as ticfix opens it: the file is read, or refused, and Resolve
 * says where the walk ended and how many links it passed.
 */
class ResolveTest : public testing::TestWithParam<Walk> {
 public:
  void SetUp() override { dir_ = fs::canonical(MakeTempDirectory()); }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Under(const std::string& relative) const {
    return relative.empty() ? dir_.string() : (dir_ / relative).string();
  }

  fs::path dir_;
};

TEST_P(ResolveTest, FollowsOrRefuses) {
  const Walk& w = GetParam();
  bool others = w.file_owner != kMe;
  for (const Link& link : w.links) others = others || link.owner != kMe;
  if (others && geteuid() != 0)
    GTEST_SKIP() << "SKIP [" << w.name << "]: needs root to give links and files other owners";

  fs::create_directories(Under("d/sub"));
  fs::create_directories(Under("e"));
  for (const char* file : {"d/file.tic", "d/sub/g.tic", "e/f.tic"}) {
    std::ofstream(Under(file), std::ios::binary) << "abc\r\n";
    ASSERT_EQ(chown(Under(file).c_str(), UidOf(w.file_owner), UidOf(w.file_owner)), 0) << file;
  }
  std::vector<Link> links = w.links;
  std::vector<std::string> chain_names;
  for (size_t i = 1; i <= w.chain; ++i) chain_names.push_back("c" + std::to_string(i));
  for (size_t i = 0; i < w.chain; ++i)
    links.push_back(
        {chain_names[i].c_str(), i + 1 < w.chain ? chain_names[i + 1].c_str() : "d/file.tic", kMe});
  for (const Link& link : links) {
    std::string target = link.target;
    if (target[0] == '@') target = dir_.string() + target.substr(1);
    ASSERT_EQ(symlink(target.c_str(), Under(link.at).c_str()), 0) << link.at;
    ASSERT_EQ(lchown(Under(link.at).c_str(), UidOf(link.owner), UidOf(link.owner)), 0) << link.at;
  }

  const std::string path = Under(w.path);
  InputFile file;
  FileOrigin opened;
  EXPECT_EQ(file.Open(path.c_str(), &opened), w.followed);

  FileOrigin origin;
  std::vector<::Owner> link_owners;
  struct stat st;
  const bool ends = Resolve(path, &origin, &link_owners, &st);
  ASSERT_EQ(ends, w.dir != nullptr);
  if (!ends) return;
  EXPECT_EQ(origin.name, w.end_name);
  EXPECT_EQ(link_owners.size(), w.links_on_the_way);
  FileIdentity reached, expected;
  const int expected_fd = open(Under(w.dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(expected_fd, 0);
  ASSERT_TRUE(HandleIdentity(origin.directory->handle(), &reached));
  ASSERT_TRUE(HandleIdentity(expected_fd, &expected));
  close(expected_fd);
  EXPECT_TRUE(reached.SameFile(expected)) << "ended in " << origin.directory->path();
}

// One walk a line, as a table reads.
// clang-format off
const Walk kWalks[] = {
    {"PlainFile", {}, 0, "d/file.tic", kMe, true, "d", "file.tic", 0},
    {"RelativeLink", {{"d/l.tic", "file.tic", kMe}}, 0, "d/l.tic", kMe, true, "d", "file.tic", 1},
    {"AbsoluteLink", {{"d/a.tic", "@/e/f.tic", kMe}}, 0, "d/a.tic", kMe, true, "e", "f.tic", 1},
    {"DotDotInTheTarget", {{"d/sub/up.tic", "../file.tic", kMe}}, 0, "d/sub/up.tic", kMe, true, "d", "file.tic", 1},
    {"DotDotInThePath", {}, 0, "d/sub/../../e/f.tic", kMe, true, "e", "f.tic", 0},
    // ".." after a link to a directory leaves the directory it leads to.
    {"DotDotAfterADirectoryLink", {{"dl", "d/sub", kMe}}, 0, "dl/../file.tic", kMe, true, "d", "file.tic", 1},
    {"ChainOfRelativeAndAbsolute", {{"c.tic", "d/x", kMe}, {"d/x", "@/d/sub/y", kMe}, {"d/sub/y", "../../e/f.tic", kMe}}, 0, "c.tic", kMe, true, "e", "f.tic", 3},
    {"DirectoryLinkGivenAsDirectory", {{"dl", "d", kMe}}, 0, "dl/", kMe, false, "", "d", 1},
    {"FileGivenAsDirectory", {}, 0, "d/file.tic/", kMe, false, nullptr, nullptr, 0},
    {"LinkToAFileGivenAsDirectory", {{"s.tic", "d/file.tic/", kMe}}, 0, "s.tic", kMe, false, nullptr, nullptr, 0},
    {"Dangling", {{"n.tic", "nowhere.tic", kMe}}, 0, "n.tic", kMe, false, nullptr, nullptr, 0},
    {"Loop", {{"a.tic", "b.tic", kMe}, {"b.tic", "a.tic", kMe}}, 0, "a.tic", kMe, false, nullptr, nullptr, 0},
    {"FortyLinks", {}, 40, "c1", kMe, true, "d", "file.tic", 40},
    {"FortyOneLinks", {}, 41, "c1", kMe, false, nullptr, nullptr, 0},
    {"OthersLinkToMyFile", {{"d/l.tic", "file.tic", kOther}}, 0, "d/l.tic", kMe, false, "d", "file.tic", 1},
    {"OthersLinkToTheirFile", {{"d/l.tic", "file.tic", kOther}}, 0, "d/l.tic", kOther, true, "d", "file.tic", 1},
    {"OthersLinkToAThirdPartysFile", {{"d/l.tic", "file.tic", kOther}}, 0, "d/l.tic", kThird, false, "d", "file.tic", 1},
    {"MyLinkToAnothersFile", {{"d/l.tic", "file.tic", kMe}}, 0, "d/l.tic", kOther, true, "d", "file.tic", 1},
    {"OthersDirectoryLinkOnTheWay", {{"dl", "d", kOther}}, 0, "dl/file.tic", kMe, false, "d", "file.tic", 1},
    {"OthersLinkInTheMiddleOfMyChain", {{"m.tic", "d/x", kMe}, {"d/x", "file.tic", kOther}}, 0, "m.tic", kThird, false, "d", "file.tic", 2},
    {"ChainOfMineAndTheFileOwners", {{"m.tic", "d/x", kMe}, {"d/x", "file.tic", kOther}}, 0, "m.tic", kOther, true, "d", "file.tic", 2},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Walks, ResolveTest, testing::ValuesIn(kWalks),
                         [](const testing::TestParamInfo<Walk>& walk) { return walk.param.name; });

}  // namespace
